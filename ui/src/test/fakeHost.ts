// A fake host behind the Command bridge: answers by handler, records calls.
import { setTransport } from "../bridge";

export type Handler = (args: any) => unknown;

export interface Call {
  name: string;
  args: any;
}

export interface FakeHost {
  calls: Call[];
  handlers: Record<string, Handler>;
  callsOf(name: string): Call[];
  reset(): void;
}

// A handler that throws (a string, like the host's error text) makes the
// call fail; one that returns a promise answers when it settles.
export function installFakeHost(handlers: Record<string, Handler>): FakeHost {
  const host: FakeHost = {
    calls: [],
    handlers: { ...handlers },
    callsOf: (name) => host.calls.filter((c) => c.name === name),
    reset: () => {
      host.calls.length = 0;
    },
  };
  setTransport(async (name, args) => {
    host.calls.push({ name, args });
    const handler = host.handlers[name];
    if (!handler) throw `Command ${name} not found`;
    return await handler(args);
  });
  return host;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function fail(text: string): Handler {
  return () => {
    throw text;
  };
}

// The everyday host: daemon active, an empty machine.
export function quietHost(): Record<string, Handler> {
  return {
    read_status: () => ({ active: true, domainCount: 12345, lastUpdated: "2026-12-13T10:20:30Z" }),
    get_screen_size: () => ({ width: 1440, height: 900 }),
    list_domains: () => [],
    list_custom: () => [],
    list_imported: () => [],
    get_log: () => [],
    get_active_connections: () => [],
    check_leaks: () => [],
    send_ipc: () => null,
    remove_domain: () => null,
    export_blocklist: () => "/Users/me/Desktop/ramparo-blocklist.txt",
    import_blocklist: () => 0,
  };
}
