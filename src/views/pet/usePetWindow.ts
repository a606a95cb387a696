// The pet window's own operations. Each one catches its failure and reports it to the console:
// the pet is a desktop ornament, and nothing here may break the page.
import { ref } from 'vue'
import { failureText, getCurrentWindow, invoke, type CurrentWindow } from '../../platform'

export const BASE_WIDTH = 260
export const BASE_HEIGHT = 200

/** The window's logical size for a scale: 260 by 200, scaled and rounded. */
export function petWindowSize(scale: number): { width: number; height: number } {
  return { width: Math.round(BASE_WIDTH * scale), height: Math.round(BASE_HEIGHT * scale) }
}

export function usePetWindow(win: CurrentWindow = getCurrentWindow()) {
  /** In memory only: off at every start. */
  const clickThrough = ref(false)

  async function startDrag(): Promise<void> {
    try {
      await win.startDragging()
    } catch (e) {
      console.warn('start dragging failed:', failureText(e))
    }
  }

  async function applyScale(scale: number): Promise<void> {
    try {
      await win.setSize(petWindowSize(scale))
    } catch (e) {
      console.warn('apply pet scale failed:', failureText(e))
    }
  }

  async function hideWindow(): Promise<void> {
    try {
      await win.hide()
    } catch (e) {
      console.warn('hide window failed:', failureText(e))
    }
  }

  async function closeWindow(): Promise<void> {
    try {
      await invoke('quit_app')
    } catch (e) {
      console.warn('quit app failed:', failureText(e))
      try {
        await win.close()
      } catch (e2) {
        console.warn('close window failed:', failureText(e2))
      }
    }
  }

  async function toggleClickThrough(): Promise<void> {
    const on = !clickThrough.value
    clickThrough.value = on
    try {
      await win.setIgnoreCursorEvents(on)
    } catch (e) {
      clickThrough.value = !on
      console.warn('toggle click through failed:', failureText(e))
    }
  }

  async function applyAlwaysOnTop(on: boolean): Promise<void> {
    try {
      await win.setAlwaysOnTop(on)
    } catch (e) {
      console.warn('set always on top failed:', failureText(e))
    }
  }

  return { clickThrough, startDrag, applyScale, hideWindow, closeWindow, toggleClickThrough, applyAlwaysOnTop }
}

export type PetWindow = ReturnType<typeof usePetWindow>
