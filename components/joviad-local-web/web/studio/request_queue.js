// Requests that must not overlap, one at a time in the order they were
// asked for. A request asked for while another runs waits for its turn: it
// is never dropped. Each kind of request that must not overlap with itself
// (the profile's saves, the playlist's edits, ...) has a queue of its own.
export function requestQueue() {
  let tail = Promise.resolve();
  // Requests running or waiting.
  let pending = 0;
  // Per request function, its run that is waiting and has not started.
  const waiting = new Map();
  const queue = {
    // Whether a request is running or waiting.
    get busy() { return pending > 0; },
    // Runs `request` once every request asked for before it has ended,
    // however that one ended. The promise settles as the request does; by
    // then the queue no longer counts it.
    add(request) {
      pending += 1;
      const done = tail.then(() => request()).finally(() => { pending -= 1; });
      tail = done.catch(() => {});
      return done;
    },
    // As add, for a request that reads or sends what is current when it
    // starts: while a run of it still waits for its turn, that run serves
    // this ask too, so asks made during one run make one more run, not many.
    once(request) {
      const queued = waiting.get(request);
      if (queued) return queued;
      const run = queue.add(() => {
        waiting.delete(request);
        return request();
      });
      waiting.set(request, run);
      return run;
    },
  };
  return queue;
}
