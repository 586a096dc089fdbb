import './app.css';
import { mount } from 'svelte';
import ChatView from './views/ChatView.svelte';
import SettingsView from './views/SettingsView.svelte';
import { selectView } from './lib/frame';

// Each window loads the same document; the settings window asks for its view
// in the query, and nothing else is routed.
const target = document.getElementById('app')!;
if (selectView(window.location.search) === 'settings') {
  mount(SettingsView, { target });
} else {
  mount(ChatView, { target });
}
