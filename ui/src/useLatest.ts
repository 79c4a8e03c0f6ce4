import { useRef } from "preact/hooks";

// Reloads may overlap (a removal right after an import): of the answers,
// only the one to the latest call is taken, so an earlier, slower one never
// puts back a list the panel has since changed. Wraps each call's promise;
// the answer reaches `take` only if no later call was wrapped meanwhile.
export function useLatest<T>(take: (value: T) => void): (call: Promise<T>) => Promise<void> {
  const latest = useRef(0);
  return (call) => {
    const ticket = ++latest.current;
    return call.then((value) => {
      if (ticket === latest.current) take(value);
    });
  };
}
