// Resolves in a task of its own, after the browser has had a turn (a message, not a timer, so
// no minimum delay).
export const nextTask = () =>
  new Promise<void>((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
