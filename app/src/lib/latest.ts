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

// For polls: an answer is applied unless a newer request's answer was applied already, so a slow
// old answer cannot overwrite a fresher one, yet slow answers still show.
export function newestWins() {
  let issued = 0;
  let applied = 0;
  return {
    begin(): () => boolean {
      const mine = ++issued;
      return () => {
        if (mine <= applied) return false;
        applied = mine;
        return true;
      };
    },
  };
}
