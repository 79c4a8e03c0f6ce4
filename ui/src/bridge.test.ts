import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke } from "./bridge";

// The host side of the bridge as the engine presents it: postMessage
// resolves with the host's answer or rejects with an Error holding its text.
function host(answer: (message: any) => Promise<unknown>) {
  const posted: unknown[] = [];
  vi.stubGlobal("webkit", {
    messageHandlers: {
      ramparo: {
        postMessage: (message: unknown) => {
          posted.push(message);
          return answer(message);
        },
      },
    },
  });
  return posted;
}

afterEach(() => vi.unstubAllGlobals());

describe("invoke through the host's handler", () => {
  it.each([
    ["an array", '["a.example","b.example"]', ["a.example", "b.example"]],
    ["an object", '{"width":1920.0,"height":1080.0}', { width: 1920, height: 1080 }],
    ["a string", '"/home/me/Desktop/ramparo-blocklist.txt"', "/home/me/Desktop/ramparo-blocklist.txt"],
    ["null", "null", null],
    ["a number", "3", 3],
  ])("parses the JSON text of %s into the same value", async (_, text, value) => {
    const posted = host(async () => text);
    await expect(invoke("cmd", { x: 1 })).resolves.toEqual(value);
    expect(posted).toEqual([{ command: "cmd", args: { x: 1 } }]);
  });

  it("sends a binary payload as byte values", async () => {
    const posted = host(async () => "null");
    await invoke("get_log", new Uint8Array([1, 2, 255]));
    expect(posted).toEqual([{ command: "get_log", bytes: [1, 2, 255] }]);
  });

  it.each([
    ["the host's error text", () => Promise.reject(new Error("Command x not found")), "Command x not found"],
    ["an answer that is not text", () => Promise.resolve({ width: 1 }), "malformed answer from the host"],
  ])("rejects with %s as a plain string", async (_, answer, error) => {
    host(answer);
    await expect(invoke("x")).rejects.toBe(error);
  });

  it("fetches a big answer's parts in order and parses them joined", async () => {
    // Cut inside a string and between the two halves of a two-byte character.
    const parts = ['["a.exam', 'ple","bü', '.example"]'];
    const posted = host(async (m) =>
      m.command ? { token: "t0k", parts: parts.length } : parts[m.index],
    );
    await expect(invoke("list_domains")).resolves.toEqual(["a.example", "bü.example"]);
    expect(posted).toEqual([
      { command: "list_domains", args: undefined },
      { part: "t0k", index: 0 },
      { part: "t0k", index: 1 },
      { part: "t0k", index: 2 },
    ]);
  });

  it.each([
    ["one string per part", ["a.example", 'b "q" \\ ü'], ["a.example", 'b "q" \\ ü']],
    ["several strings in a part", ["a", "b", "c", "d"], ["a\nb", "c", "d"]],
    ["one empty string", [""], [""]],
    ["empty strings around others", ["", "a", "", ""], ["\na", "\n"]],
  ])("splits each part of a big answer in lines form: %s", async (_, value, parts) => {
    host(async (m) => (m.command ? { token: "t", parts: parts.length, form: "lines" } : parts[m.index]));
    await expect(invoke("list_domains")).resolves.toEqual(value);
  });

  it.each([
    ["a part the host no longer holds", () => Promise.reject(new Error("answer part unavailable")), "answer part unavailable"],
    ["a part that is not text", () => Promise.resolve(7), "malformed answer from the host"],
  ])("rejects a big answer with %s", async (_, part, error) => {
    host((m) => (m.command ? Promise.resolve({ token: "t", parts: 2 }) : part()));
    await expect(invoke("list_domains")).rejects.toBe(error);
  });

  it.each([
    ["no parts", { token: "t", parts: 0 }],
    ["no token", { parts: 2 }],
    ["a fractional count", { token: "t", parts: 1.5 }],
  ])("rejects a parted answer with %s as malformed", async (_, answer) => {
    const posted = host(async () => answer);
    await expect(invoke("x")).rejects.toBe("malformed answer from the host");
    expect(posted).toHaveLength(1);
  });

  it("rejects when there is no host", async () => {
    vi.stubGlobal("webkit", undefined);
    await expect(invoke("x")).rejects.toBe("Command bridge unavailable");
  });
});
