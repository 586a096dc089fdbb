# Shortcuts for the scripts; each installs what is missing first.
.PHONY: run test dev
run:
	bash scripts/run.sh
test:
	bash scripts/test.sh
dev:
	bash scripts/dev.sh
