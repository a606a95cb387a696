import { afterEach, describe, expect, it, vi } from 'vitest'
import { emit, getCurrentWindow, getWindow, invoke, listen, loadStore } from '../../../src/platform'
import { decodeReply, fetchTransport } from '../../../src/platform/transport'
import { CommandError } from '../../../src/platform/failure'
import { freshNative, settle } from '../support'

const enc = (s: string) => new TextEncoder().encode(s).buffer as ArrayBuffer

describe('decodeReply', () => {
  it('answers JSON, bytes, or throws the error text', () => {
    expect(decodeReply(200, 'application/json', enc('{"a":[1,"二"]}'))).toEqual({ a: [1, '二'] })
    expect(decodeReply(200, 'application/json; charset=utf-8', enc('null'))).toBeNull()
    const bytes = decodeReply(200, 'application/octet-stream', new Uint8Array([0, 1, 255]).buffer)
    expect(bytes).toBeInstanceOf(ArrayBuffer)
    expect([...new Uint8Array(bytes as ArrayBuffer)]).toEqual([0, 1, 255])
    expect(() => decodeReply(400, 'text/plain; charset=utf-8', enc('Command nope not found'))).toThrow(
      'Command nope not found',
    )
    expect(() => decodeReply(200, 'application/json', enc('{bad'))).toThrow(/bad JSON reply/)
  })
})

describe('fetchTransport', () => {
  afterEach(() => vi.unstubAllGlobals())

  it('posts JSON to the IPC path of the command', async () => {
    const fetchMock = vi.fn(async () => new Response('"1.0.0"', { headers: { 'Content-Type': 'application/json' } }))
    vi.stubGlobal('fetch', fetchMock)
    await expect(fetchTransport.request('plugin:store|get', { path: 'settings.json', key: 'scale' })).resolves.toBe(
      '1.0.0',
    )
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('velk://localhost/ipc/plugin%3Astore%7Cget')
    expect(init.method).toBe('POST')
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' })
    expect(init.body).toBe('{"path":"settings.json","key":"scale"}')
  })

  it('rejects with the text of a failure answer', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('download pet video failed: 404', { status: 400, headers: { 'Content-Type': 'text/plain; charset=utf-8' } })),
    )
    await expect(fetchTransport.request('fetch_pet_video', { url: 'u' })).rejects.toStrictEqual(new CommandError('download pet video failed: 404'))
  })
})

describe('page interface', () => {
  it('delivers events to listeners until they stop listening', async () => {
    const fake = freshNative()
    const seen: unknown[] = []
    const off = await listen('pet-current-changed', (e) => seen.push(e.payload))
    fake.deliver('pet-current-changed', { petId: 3 })
    ;(globalThis as any).__VELK_IPC__.dispatch('pet-current-changed', null)
    off()
    fake.deliver('pet-current-changed', { petId: 4 })
    expect(seen).toEqual([{ petId: 3 }, null])
    // @ts-expect-error a name outside the event table does not compile
    await listen('pet-current-changd', () => {})
  })

  it('emits through the native side, which reaches this page too', async () => {
    const fake = freshNative()
    const seen: unknown[] = []
    await listen('settings-changed', (e) => seen.push(e.payload))
    await emit('settings-changed')
    await settle()
    expect(fake.callsOf('plugin:event|emit')).toEqual([{ event: 'settings-changed', payload: null }])
    expect(seen).toEqual([null])
    // @ts-expect-error an event without a payload takes none
    void (() => emit('settings-changed', { scale: 2 }))
  })

  it('names the own window in its operations and finds others by label', async () => {
    const fake = freshNative()
    fake.on('plugin:window|get_all_windows', () => ['pet', 'login', 'settings'])
    const me = getCurrentWindow()
    await me.setSize({ width: 520, height: 400 })
    await me.setIgnoreCursorEvents(true)
    const pet = await getWindow('pet')
    await pet!.show()
    expect(await getWindow('nope')).toBeNull()
    expect(fake.calls.map((c) => [c.name, c.args])).toEqual([
      ['plugin:window|set_size', { label: 'pet', width: 520, height: 400 }],
      ['plugin:window|set_ignore_cursor_events', { label: 'pet', value: true }],
      ['plugin:window|get_all_windows', null],
      ['plugin:window|show', { label: 'pet' }],
      ['plugin:window|get_all_windows', null],
    ])
  })

  it('reads store values by their exists flag', async () => {
    const fake = freshNative()
    fake.store = { scale: 3, nothing: null }
    const store = await loadStore('settings.json')
    expect(await store.get('scale')).toBe(3)
    expect(await store.get('nothing')).toBeNull()
    expect(await store.get('missing')).toBeUndefined()
    expect(fake.callsOf('plugin:store|get')[0]).toEqual({ path: 'settings.json', key: 'scale' })
  })

  it('passes failures on as their text', async () => {
    const fake = freshNative()
    fake.fail('check_update', '检查更新失败: 500')
    await expect(invoke('check_update')).rejects.toStrictEqual(new CommandError('检查更新失败: 500'))
    // @ts-expect-error a name outside the command table does not compile
    await expect(invoke('no_such')).rejects.toStrictEqual(new CommandError('Command no_such not found'))
  })
})

describe('startup stamps', () => {
  afterEach(() => {
    delete window.__velkStartupOffset
    vi.restoreAllMocks()
  })

  it('write nothing unless the native side gave the clock offset', async () => {
    const { startupStamp } = await import('../../../src/platform/startupStamps')
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    startupStamp('unasked phase')
    expect(info).not.toHaveBeenCalled()
  })

  it('write one line per phase on the monotonic clock the native side names', async () => {
    const { startupStamp, startupStampLine } = await import('../../../src/platform/startupStamps')
    expect(startupStampLine('pet', 'first draw', 1_700_000_000_000, -1_699_999_000_000)).toBe(
      '[startup] pet: first draw 1000000.0',
    )
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    window.__velkStartupOffset = 1000 - (performance.timeOrigin + performance.now())
    startupStamp('asked phase')
    startupStamp('asked phase')
    expect(info).toHaveBeenCalledTimes(1)
    const ms = Number(/^\[startup\] pet: asked phase (\d+\.\d)$/.exec(String(info.mock.calls[0]![0]))?.[1])
    expect(ms).toBeGreaterThanOrEqual(1000)
    expect(ms).toBeLessThan(2000)
  })
})
