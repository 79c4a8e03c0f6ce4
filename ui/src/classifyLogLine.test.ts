import { describe, expect, it } from "vitest";
import { classifyLogLine, type LogKind } from "./classifyLogLine";

describe("classifyLogLine", () => {
  const cases: Array<[string, LogKind]> = [
    ["Blocked ads.example.com", "block"],
    ["loaded pf anchor ramparo", "block"],
    ["pf anchor reload failed", "block"], // block rule is tested first
    ["Shield ACTIVE", "active"],
    ["daemon inactive", "active"], // plain substring test
    ["system guarded", "active"],
    ["active but failed", "active"],
    ["ERROR: could not read list", "warn"],
    ["sync failed", "warn"],
    ["list file corrupt at line 3", "warn"],
    ["blocklist corrupt", "block"], // "blocklist" holds "block"
    ["started at 10:00", "info"],
    ["", "info"],
    ["PF ANCHOR", "block"],
  ];
  it.each(cases)("%j is %s", (line, kind) => {
    expect(classifyLogLine(line)).toBe(kind);
  });
});
