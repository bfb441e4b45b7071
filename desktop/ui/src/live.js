import { useCallback, useEffect, useRef } from 'preact/hooks';

// Wraps answer handlers of a screen so that an answer arriving after the
// screen is gone is dropped instead of reaching whatever is shown then.
export function useLive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return useCallback(
    (fn) =>
      (...args) => {
        if (alive.current) fn(...args);
      },
    [],
  );
}
