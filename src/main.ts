import { createApp, type Component } from 'vue'
import './styles.css'
import { startupStamp, windowLabel } from './platform'
import App from './views/pet/App.vue'
import Login from './views/login/Login.vue'
import Settings from './views/settings/Settings.vue'

/** One page serves every window; the window's label picks its view for the window's life. */
export function viewForLabel(label: string): { view: Component; darkBase: boolean } {
  if (label === 'settings') return { view: Settings, darkBase: true }
  if (label === 'login') return { view: Login, darkBase: true }
  return { view: App, darkBase: false }
}

startupStamp('page script running')
const { view, darkBase } = viewForLabel(windowLabel())
if (darkBase) document.body.classList.add('settings-window')
createApp(view).mount('#app')
