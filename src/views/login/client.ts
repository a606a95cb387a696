// How the sign-in request describes this computer to the phone app.

export function clientOs(userAgent: string = globalThis.navigator?.userAgent ?? ''): string {
  if (userAgent.includes('Mac')) return 'macOS'
  if (userAgent.includes('Windows')) return 'Windows'
  return '桌面端'
}

export function clientName(userAgent?: string): string {
  return `${clientOs(userAgent)} 电脑`
}

/** Wait before the next poll after `failures` failed polls in a row: 1 s each, at most 5 s. */
export function pollBackoffMs(failures: number): number {
  return Math.min(1000 * failures, 5000)
}
