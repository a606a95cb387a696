// Start-up timing for the program bench. The native side, started with VELK_STARTUP_STAMPS,
// gives each page the offset from its wall clock to the system's monotonic clock and has the
// web process write console lines to its standard output; without it this does nothing.

declare global {
  interface Window {
    __velkStartupOffset?: number
  }
}

import { windowLabel } from './transport'

const stamped = new Set<string>()

/** "[startup] <window> <phase> <ms>", ms on the native side's monotonic clock. */
export function startupStampLine(label: string, phase: string, wallMs: number, offsetMs: number): string {
  return `[startup] ${label}: ${phase} ${(wallMs + offsetMs).toFixed(1)}`
}

/** Once per phase and page, and only when the native side asked for stamps. */

export function startupStamp(phase: string): void {
  const offset = typeof window === 'undefined' ? undefined : window.__velkStartupOffset
  if (typeof offset !== 'number' || stamped.has(phase)) return
  stamped.add(phase)
  console.info(startupStampLine(windowLabel(), phase, performance.timeOrigin + performance.now(), offset))
}
