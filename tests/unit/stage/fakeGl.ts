// A WebGL context for tests, which records what the page asks of it.

type Call = [string, ...unknown[]]

/**
 * A WebGL context that records its calls. Constants read as their own names, objects it makes
 * are numbered, and a uniform location is its name.
 */
export function fakeGl(opts: { compiles?: boolean; links?: boolean; uploadFails?: boolean } = {}) {
  const calls: Call[] = []
  let made = 0
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    createShader: () => `shader${++made}`,
    createProgram: () => 'program',
    createBuffer: () => 'buffer',
    createTexture: () => 'texture',
    getShaderParameter: () => opts.compiles ?? true,
    getShaderInfoLog: () => 'bad shader',
    getProgramParameter: () => opts.links ?? true,
    getProgramInfoLog: () => 'bad link',
    getAttribLocation: () => 0,
    getUniformLocation: (_p, name) => name,
    texImage2D: () => {
      if (opts.uploadFails) throw new Error('tainted')
    },
  }
  const gl = new Proxy(
    {},
    {
      get(_t, prop: string) {
        if (/^[A-Z0-9_]+$/.test(prop)) return prop
        return (...args: unknown[]) => {
          calls.push([prop, ...args])
          return answers[prop]?.(...args)
        }
      },
    },
  )
  const named = (name: string) => calls.filter((c) => c[0] === name).map((c) => c.slice(1))
  /** The last value each uniform was given. */
  const uniforms = () => {
    const out: Record<string, unknown> = {}
    for (const [name, ...args] of calls) if (name.startsWith('uniform')) out[args[0] as string] = args.length > 2 ? args.slice(1) : args[1]
    return out
  }
  return { gl, calls, named, uniforms }
}
