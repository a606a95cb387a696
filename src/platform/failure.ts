// How a failed request reaches the page: one error class, and one way to read its text.

/**
 * A request that failed. Its message is the native side's error text, unchanged, or, when no
 * answer could be read, the transport's own.
 */
export class CommandError extends Error {
  override readonly name = 'CommandError'
}

/** A failure's text, for the console and the pages' error lines: a request's is the native side's own. */
export function failureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}
