// Every request a page can make of the native side: its name, its arguments and its reply; and
// every event a page hears or sends, with its payload. `invoke`, `listen`, `emit`, the fake
// native side of the unit tests and the browser rig's fake all take their names and shapes from
// here, so a misspelt name or a wrong argument does not compile.
//
// `args: null` is a request without arguments. Replies and payloads are typed as the pages read
// them: the native side's JSON is outside input, so the optional fields stay optional.

export interface QrStartReply {
  qrId?: string
  qrSvg?: string
  expiresIn?: number
}

export interface QrPollReply {
  status?: string
}

export interface LoginState {
  loggedIn?: boolean
  userId?: number | null
  nickName?: string
  img?: string
  petId?: number | null
}

export interface WsStatusPayload {
  status?: string
  reason?: string | null
}

export interface WsVideoPayload {
  petId?: number
  url?: string
  action?: string
  /** Each entry is checked as it is read. */
  playlist?: unknown
}

export interface PetListPayload {
  pets?: unknown[]
  currentPetId?: number | null
  lastError?: string
}

export interface UpdateAnswer {
  hasUpdate?: boolean
  currentVersion?: string
  latestVersion?: string
  downloadUrl?: string
  notes?: string
  isForceUpdate?: boolean
}

interface Label {
  label: string
}
interface StorePath {
  path: string
}
interface StoreKey extends StorePath {
  key: string
}

/** Name to { args, reply }. */
export interface PageCommands {
  // The program's commands.
  qr_login_start: { args: { env: string; clientOs: string; clientName: string }; reply: QrStartReply | null }
  qr_login_poll: { args: { env: string }; reply: QrPollReply | null }
  qr_login_cancel: { args: { env: string }; reply: null }
  get_login_state: { args: null; reply: LoginState | null }
  logout: { args: null; reply: null }
  switch_current_pet: { args: { petId: number }; reply: null }
  refresh_pet_list: { args: null; reply: unknown }
  get_pet_state: { args: null; reply: unknown }
  ws_status: { args: null; reply: WsStatusPayload | null }
  ws_current_pet: { args: null; reply: number | null }
  ws_disconnect: { args: null; reply: null }
  get_latest_pet_video: { args: { env: string; petId: number; sysType: string }; reply: string }
  fetch_pet_video: { args: { url: string }; reply: ArrayBuffer }
  get_pet_behavior_profile: { args: { env: string; petId: number }; reply: unknown }
  check_update: { args: null; reply: UpdateAnswer | null }
  apply_settings: { args: { autostart?: boolean }; reply: null }
  quit_app: { args: null; reply: null }
  set_locale: { args: { locale: string }; reply: null }
  get_app_env: { args: null; reply: string }
  get_keep_logged_in: { args: null; reply: boolean }
  set_keep_logged_in: { args: { keep: boolean }; reply: null }

  // The built-in operations.
  'plugin:window|show': { args: Label; reply: null }
  'plugin:window|hide': { args: Label; reply: null }
  'plugin:window|close': { args: Label; reply: null }
  'plugin:window|set_focus': { args: Label; reply: null }
  'plugin:window|start_dragging': { args: Label; reply: null }
  'plugin:window|set_size': { args: Label & { width: number; height: number }; reply: null }
  'plugin:window|set_always_on_top': { args: Label & { value: boolean }; reply: null }
  'plugin:window|set_ignore_cursor_events': { args: Label & { value: boolean }; reply: null }
  'plugin:window|is_visible': { args: Label; reply: boolean }
  'plugin:window|is_focused': { args: Label; reply: boolean }
  'plugin:window|get_all_windows': { args: null; reply: string[] }
  'plugin:event|emit': { args: { event: string; payload: unknown }; reply: null }
  'plugin:event|emit_to': { args: { target: string; event: string; payload: unknown }; reply: null }
  'plugin:app|version': { args: null; reply: string }
  'plugin:store|get': { args: StoreKey; reply: [unknown, boolean] }
  'plugin:store|set': { args: StoreKey & { value: unknown }; reply: null }
  'plugin:store|has': { args: StoreKey; reply: boolean }
  'plugin:store|delete': { args: StoreKey; reply: boolean }
  'plugin:store|clear': { args: StorePath; reply: null }
  'plugin:store|reset': { args: StorePath; reply: null }
  'plugin:store|keys': { args: StorePath; reply: string[] }
  'plugin:store|values': { args: StorePath; reply: unknown[] }
  'plugin:store|entries': { args: StorePath; reply: [string, unknown][] }
  'plugin:store|length': { args: StorePath; reply: number }
  'plugin:store|reload': { args: StorePath; reply: null }
  'plugin:store|save': { args: StorePath; reply: null }
  'plugin:opener|open_url': { args: { url: string }; reply: null }
  'plugin:opener|reveal_item_in_dir': { args: { path: string }; reply: null }
  'plugin:autostart|enable': { args: null; reply: null }
  'plugin:autostart|disable': { args: null; reply: null }
  'plugin:autostart|is_enabled': { args: null; reply: boolean }
}

export type CommandName = keyof PageCommands
export type CommandArgs<N extends CommandName> = PageCommands[N]['args']
export type CommandReply<N extends CommandName> = PageCommands[N]['reply']

/** The window operations, by the name after "plugin:window|". */
export type WindowOp = CommandName extends infer N ? (N extends `plugin:window|${infer Op}` ? Op : never) : never

/** The arguments as `invoke` takes them: none for a command without arguments. */
export type InvokeArgs<N extends CommandName> = CommandArgs<N> extends null ? [] : [args: CommandArgs<N>]

export type Invoke = <N extends CommandName>(command: N, ...args: InvokeArgs<N>) => Promise<CommandReply<N>>

/** One request as the native side sees it, told apart by its name. */
export type CommandCall = { [N in CommandName]: { name: N; args: CommandArgs<N> } }[CommandName]

/**
 * A fake native side's answer to a command, at once or as a promise. Tests hand the page odd
 * replies on purpose (the page reads replies as outside input), so only the arguments are typed.
 */
export type CommandHandler<N extends CommandName> = (args: CommandArgs<N>) => unknown

/** Event name to payload; `null` is an event without one. */
export interface PageEvents {
  // From the native side.
  'pet-list-changed': PetListPayload | null
  'pet-current-changed': { petId?: number } | null
  'pet-logged-out': null
  /** Why the sign-in ended, for the console. */
  'pet-login-invalid': string
  'pet-ws-status': WsStatusPayload | null
  'pet-ws-video': WsVideoPayload | null
  'pet-show-login': null
  /** To the own window only: whether it has the focus now. */
  'velk://focus': boolean
  // From the native side or any page.
  'settings-changed': null
  // From the sign-in page.
  'pet-login-succeeded': null
}

export type EventName = keyof PageEvents
export type EventPayload<N extends EventName> = PageEvents[N]

/** The payload as `emit` takes it: none for an event without one. */
export type EmitArgs<N extends EventName> = EventPayload<N> extends null ? [] : [payload: EventPayload<N>]

/** One delivered event, as a listener gets it. */
export type EventCallback<T = unknown> = (event: { event: string; payload: T }) => void

/** `listen` of the page interface, for code that is handed it. */
export type Listen = <N extends EventName>(name: N, cb: EventCallback<EventPayload<N>>) => Promise<() => void>
