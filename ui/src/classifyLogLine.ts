export type LogKind = "block" | "active" | "warn" | "info";

// Plain substring tests on the lower-cased line, first match wins: "blocked"
// counts as block and "inactive" as active, on purpose.
const RULES: ReadonlyArray<[LogKind, readonly string[]]> = [
  ["block", ["block", "pf anchor"]],
  ["active", ["active", "guarded"]],
  ["warn", ["error", "failed", "corrupt"]],
];

export function classifyLogLine(line: string): LogKind {
  const lower = line.toLowerCase();
  for (const [kind, words] of RULES) {
    if (words.some((word) => lower.includes(word))) return kind;
  }
  return "info";
}
