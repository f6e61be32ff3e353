// A transport for tests and previews outside the desktop program: commands answered by handlers
// given per name, events sent with emit. Unknown names reject like the program does.
export function createMockTransport(handlers = {}) {
  const subscribers = new Set();
  const calls = [];
  return {
    calls,
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      try {
        return await handler(args);
      } catch (err) {
        throw typeof err === 'string' ? err : String(err?.message ?? err);
      }
    },
    subscribe(deliver) {
      subscribers.add(deliver);
      return () => subscribers.delete(deliver);
    },
    emit(event, payload) {
      for (const deliver of [...subscribers]) deliver({ event, payload });
    },
  };
}
