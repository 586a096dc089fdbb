"""One bare TLS 1.3 stream between two namespaces: the floor that the
transfer and speed-check benchmarks print beside their own figures.

The `tls-floor` tool (built beside peer-host) serves in one namespace and is
driven from the other; see app/tools/tls_floor.cpp. The server lives as long
as this object and dies with the benchmark (parent-death signal), so nothing
listens once the namespaces are gone.
"""
import json
import os
import statistics
import subprocess
import tempfile

PORT = 24990


def tool_beside(peer_host):
    return os.path.join(os.path.dirname(os.path.abspath(peer_host)), "tls-floor")


class TlsFloor:
    def __init__(self, tool, server_ns, server_address, port=PORT):
        self.tool = tool
        self.address = server_address
        self.port = port
        self.keys = tempfile.mkdtemp(prefix="tlm-floor-")
        subprocess.run([tool, "identity", self.keys], check=True)
        self.server = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", server_ns, tool, "serve", self.keys,
             server_address, str(port)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.server.stdout.readline().strip() != "listening":
            self.close()
            raise RuntimeError("tls-floor did not start")

    def megabytes_per_second(self, client_ns, direction, size):
        """One stream of `size` bytes; direction "upload" (client to server) or "download"."""
        done = subprocess.run(["ip", "netns", "exec", client_ns, self.tool, direction, self.keys, self.address,
                               str(self.port), str(size)], capture_output=True, text=True, check=True)
        result = json.loads(done.stdout)
        self.cipher = result["cipher"]
        return result["megabytesPerSecond"]

    def median(self, client_ns, direction, size, runs):
        return statistics.median(self.megabytes_per_second(client_ns, direction, size) for _ in range(runs))

    def close(self):
        if self.server.poll() is None:
            self.server.kill()
        self.server.wait()
        for name in ("cert.der", "key.der"):
            try:
                os.unlink(os.path.join(self.keys, name))
            except OSError:
                pass
        os.rmdir(self.keys)
