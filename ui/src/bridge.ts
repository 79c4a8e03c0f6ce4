// The Command bridge, page side: every call of the host goes through invoke.

export type Arguments = Record<string, unknown> | Uint8Array | ArrayBuffer;

interface ReplyingHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface HostHandlers {
  ramparo?: ReplyingHandler;
  ramparo_window?: ReplyingHandler;
}

export type Transport = (name: string, args?: Arguments) => Promise<unknown>;

function hostHandlers(): HostHandlers {
  return ((globalThis as any).webkit?.messageHandlers ?? {}) as HostHandlers;
}

// The host answers with the JSON text of one value, which the page parses
// (the engine carries one string between its processes far faster than a
// large object), or rejects; the engine wraps the host's error text in an
// Error, which the page unwraps to the plain string.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof (error as any).message === "string") return (error as any).message;
  return String(error);
}

// A big answer comes as {token, parts} instead of its text: the page then
// asks for its parts in order ({part: token, index}), so that no single
// reply holds the host's main loop for long, and joins them. With form
// "lines" the answer is an array of strings written as the strings
// themselves joined by LF (the host uses it only where no string needs an
// escape, so none holds an LF), and each part is whole strings, cut at an LF
// that belongs to neither part: splitting each part as it comes gives the
// array that parsing the JSON would, several times faster for a long list.
interface PartedAnswer {
  token: string;
  parts: number;
  form?: "lines";
}

function isPartedAnswer(answer: unknown): answer is PartedAnswer {
  return (
    typeof answer === "object" &&
    answer !== null &&
    typeof (answer as PartedAnswer).token === "string" &&
    Number.isInteger((answer as PartedAnswer).parts) &&
    (answer as PartedAnswer).parts > 0
  );
}

// Parts asked for ahead of the one the page is handling, so that the host
// and the engine carry the next ones while the page splits it (a 1M-entry
// list took about 0.4 s instead of 0.55 s with two rather than one, when
// the engine had the processor to itself).
const PARTS_IN_FLIGHT = 2;

async function answerValue(handler: ReplyingHandler, answer: unknown): Promise<unknown> {
  if (typeof answer === "string") return JSON.parse(answer);
  if (!isPartedAnswer(answer)) throw "malformed answer from the host";
  const { token, parts: count, form } = answer;
  const fetchPart = (index: number) => {
    const part = handler.postMessage({ part: token, index });
    // Asked for ahead: if the page gives up before it is needed, its failure
    // is of no interest.
    part.catch(() => undefined);
    return part;
  };
  const inFlight: Promise<unknown>[] = [];
  for (let index = 0; index < Math.min(PARTS_IN_FLIGHT, count); index++) inFlight.push(fetchPart(index));
  const parts: string[] = [];
  const lines: string[][] = [];
  for (let index = 0; index < count; index++) {
    const part = await inFlight.shift();
    if (index + PARTS_IN_FLIGHT < count) inFlight.push(fetchPart(index + PARTS_IN_FLIGHT));
    if (typeof part !== "string") throw "malformed answer from the host";
    if (form === "lines") lines.push(part.split("\n"));
    else parts.push(part);
  }
  return form === "lines" ? lines.flat() : JSON.parse(parts.join(""));
}

const hostTransport: Transport = async (name, args) => {
  const handler = hostHandlers().ramparo;
  if (!handler) throw "Command bridge unavailable";
  try {
    // A binary payload travels as a plain array of byte values: the message
    // serialisation to the host does not keep ArrayBuffers.
    const message =
      args instanceof Uint8Array || args instanceof ArrayBuffer
        ? { command: name, bytes: Array.from(new Uint8Array(args)) }
        : { command: name, args };
    const answer = await handler.postMessage(message);
    return await answerValue(handler, answer);
  } catch (error) {
    throw errorText(error);
  }
};

let transport: Transport = hostTransport;

// Tests swap the transport for a fake host.
export function setTransport(next: Transport | null): void {
  transport = next ?? hostTransport;
}

export function invoke<T = unknown>(name: string, args?: Arguments): Promise<T> {
  return transport(name, args) as Promise<T>;
}

// Window actions go to the host's window handler, which grants only what the
// panel permission set allows.
export async function windowAction(action: string, params?: Record<string, unknown>): Promise<void> {
  const handler = hostHandlers().ramparo_window;
  if (!handler) throw `window.${action} not allowed: no window shell`;
  try {
    await handler.postMessage({ action, ...params });
  } catch (error) {
    throw errorText(error);
  }
}
