// Drops answers that arrive after a newer request for the same view was started.
export function latestOnly() {
  let current = 0;
  return {
    begin(): () => boolean {
      const mine = ++current;
      return () => mine === current;
    },
    cancel() {
      current++;
    },
  };
}
