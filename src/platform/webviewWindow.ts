// Loaded on demand: windows other than the page's own, found by label.
import { WindowHandle, invoke } from './index'

export async function getAllWindows(): Promise<WindowHandle[]> {
  const labels = await invoke('plugin:window|get_all_windows')
  return (Array.isArray(labels) ? labels : []).map((l) => new WindowHandle(l))
}

export async function findWindow(label: string): Promise<WindowHandle | null> {
  return (await getAllWindows()).find((w) => w.label === label) ?? null
}
