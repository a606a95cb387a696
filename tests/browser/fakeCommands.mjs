// The browser rig's fake native side: its answer to each command. It is checked against the
// page's command table (src/platform/commands.ts) by `npm run typecheck`, so a misspelt name,
// a wrong argument or a wrong reply does not compile. It runs inside the page, handed over as
// source text, so it uses nothing from outside its own parameters.

/** @typedef {import('../../src/platform/commands').CommandName} CommandName */
/** @template {CommandName} N @typedef {import('../../src/platform/commands').CommandArgs<N>} CommandArgs */
/** @template {CommandName} N @typedef {import('../../src/platform/commands').CommandReply<N>} CommandReply */
/** @typedef {{ [N in CommandName]?: (args: CommandArgs<N>) => CommandReply<N> | Promise<CommandReply<N>> }} CommandAnswers */

/**
 * What the fake native side answers.
 * @typedef {object} FakeNativeConfig
 * @property {boolean} loggedIn
 * @property {number | null} petId
 * @property {string} status
 * @property {string} firstClip
 * @property {unknown} profile
 * @property {boolean} keepLoggedIn
 * @property {string} qrSvg
 * @property {string[]} pollStatuses
 * @property {number} pollMs
 * @property {import('../../src/platform/commands').UpdateAnswer} update
 * @property {Record<string, number>} fetchDelayMs how long the bytes of a clip take, by URL
 */

/**
 * @param {FakeNativeConfig} cfg
 * @param {{ name: string, args: unknown }[]} calls every request so far, the current one last
 * @param {Record<string, unknown>} store the settings store's one file
 * @param {(event: string, payload: unknown) => void} deliver hands an event to the page
 * @returns {CommandAnswers}
 */
export function fakeCommands(cfg, calls, store, deliver) {
  return {
    get_login_state: () =>
      cfg.loggedIn
        ? { loggedIn: true, userId: 7, nickName: '', img: '', petId: cfg.petId }
        : { loggedIn: false, userId: null, nickName: '', img: '', petId: null },
    ws_status: () => ({ status: cfg.status, reason: null }),
    get_app_env: () => 'prod',
    get_latest_pet_video: () => cfg.firstClip,
    get_pet_behavior_profile: () => cfg.profile,
    fetch_pet_video: async (a) => {
      const delay = cfg.fetchDelayMs[a.url]
      if (delay) await new Promise((r) => setTimeout(r, delay))
      const r = await fetch(a.url)
      if (!r.ok) throw `download pet video failed: ${r.status}`
      return await r.arrayBuffer()
    },
    'plugin:store|get': (a) => (a.key in store ? [store[a.key], true] : [null, false]),
    'plugin:store|set': (a) => {
      store[a.key] = a.value
      return null
    },
    'plugin:window|get_all_windows': () => ['pet', 'login', 'settings'],
    get_keep_logged_in: () => cfg.keepLoggedIn,
    qr_login_start: () => ({ qrId: 'q1', qrSvg: cfg.qrSvg, expiresIn: 120 }),
    qr_login_poll: () => {
      // Each poll waits like the service's long poll; the last status repeats.
      const n = calls.filter((c) => c.name === 'qr_login_poll').length - 1
      const status = cfg.pollStatuses[Math.min(n, cfg.pollStatuses.length - 1)]
      return new Promise((r) => setTimeout(() => r({ status }), cfg.pollMs))
    },
    check_update: () => cfg.update,
    'plugin:app|version': () => '1.0.0',
    'plugin:autostart|is_enabled': () => false,
    'plugin:event|emit': (a) => {
      setTimeout(() => deliver(a.event, a.payload ?? null))
      return null
    },
  }
}
