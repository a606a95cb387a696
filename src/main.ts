import { createApp, type Component } from 'vue'
import './styles.css'
import { windowLabel } from './platform'
import PetView from './views/pet/PetView.vue'
import LoginView from './views/login/LoginView.vue'
import SettingsView from './views/settings/SettingsView.vue'

/** One page serves every window; the window's label picks its view for the window's life. */
export function viewForLabel(label: string): { view: Component; darkBase: boolean } {
  if (label === 'settings') return { view: SettingsView, darkBase: true }
  if (label === 'login') return { view: LoginView, darkBase: true }
  return { view: PetView, darkBase: false }
}

const { view, darkBase } = viewForLabel(windowLabel())
if (darkBase) document.body.classList.add('settings-window')
createApp(view).mount('#app')
