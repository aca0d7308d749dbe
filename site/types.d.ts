// Types for the check of app.js (`tsc -p tsconfig.json`, run by scripts/lint.sh): its main
// records, and what the browser's own types leave too narrow for a page written in plain
// JavaScript. Nothing here is loaded by the page.

// A message of the open chat, as the hosted API gives it and the transcript draws it; an answer
// is an assistant message, "streaming" while its text arrives.
interface ChatMessage {
  id: string;
  role: "user" | "assistant" | string;
  content: string;
  status?: "complete" | "streaming" | "cancelled" | "failed" | string;
  createdAt?: string;
  [field: string]: any;
}

// What the desktop shell defines before any page script runs (app.js reads them defensively):
// its internal object, its script bridge and the build's page settings.
declare var __CORVEL_INTERNALS__: unknown;
declare var __CORVEL__: {
  core?: { invoke?: (command: string, args: object) => Promise<any> };
  event?: { listen?: (eventName: string, handler: (event: any) => void) => Promise<() => void> };
  app?: { getVersion?: () => Promise<string> };
} | undefined;
declare var CORVEL_CONFIG: any;

// What the page knows of the signed-in user and the open chat (`state` in app.js). The user, the
// entitlement, the chats and the projects are the records app.js describes (User, Entitlement,
// Chat, Project); a field that holds another record of the hosted API is `any`: the page reads it
// defensively.
interface AppState {
  access: string | null;
  refresh: string | null;
  user: User | null;
  entitlement: Entitlement | null;
  machine: any;
  projects: Project[];
  projectId: string | null;
  projectEditorId: string | null;
  chats: Chat[];
  chatId: Id | null;
  messages: ChatMessage[];
  history: { before: string | null; hasMore: boolean; loading: boolean; armed: boolean; chatId: Id | null };
  usage: any;
  mfa: any;
  mfaEnrollment: any;
  mfaChallenge: any;
  deviceRequest: any;
  sending: boolean;
  mode: string;
  modes: any[];
  modeId: string | number | null;  // as the service gave it
  webSearchAvailable: boolean;
  googleSignInAvailable: boolean;
  appleSignInAvailable: boolean;
  serviceReachable: boolean;
  capabilitiesReady: boolean;
  abort: PageAction | null;
  activeMachineControl: boolean;
  activeDesktopControl: boolean;
  activeDesktopRunId: string | null;
  machineDecision: any;
  devCode: string | null;
  engine: { status: string; detail: string };
}

// The options of one call of the hosted API (`request` and `callApi` in app.js). `scope` is the
// session scope the call belongs to (the current one when not given; null for a call of no
// signed-in user). The rest are as callApi's comment says.
interface RequestOptions {
  method?: string;
  body?: any;
  auth?: boolean;
  token?: string | null;
  retry?: boolean;
  connection?: boolean;
  accept?: string;
  headers?: Record<string, string>;
  cache?: RequestCache;
  signal?: AbortSignal | null;
  scope?: SessionScope | null;
  ahead?: SentAhead | null;
  quiet?: boolean;
}

// The options of the shared confirmation (`askUser` in app.js).
interface AskUserOptions {
  title?: string;
  message?: string;
  label?: string;
  placeholder?: string;
  type?: string | null;
  requiredValue?: string | null;
  requireNonEmpty?: boolean;
  confirmText?: string;
  danger?: boolean;
}

// The page finds its controls by id ($) and by selector and uses each as the control it is: an
// input, a button, a select, a form, a link. The check reads every element so.
interface HTMLElement {
  value: any;
  disabled: boolean;
  checked: boolean;
  type: string;
  placeholder: string;
  href: string;
  files: FileList | null;
  select(): void;
  requestSubmit(submitter?: HTMLElement | null): void;
}
interface Element extends ElementCSSInlineStyle, HTMLOrSVGElement {
  value: any;
  checked: boolean;
}
// A text node of a rendered answer.
interface ChildNode {
  data: string;
}

// A promise that a timer or an event settles without a value: resolve() as JavaScript allows.
interface PromiseConstructor {
  new (executor: (resolve: (value?: any) => void, reject: (reason?: any) => void) => void): Promise<any>;
}

// The providers' sign-in scripts, once loaded (app.js checks each before it calls it).
declare var google: any;
declare var AppleID: any;
