// Answers the host's save requests before a close or an update: every registered save handler
// runs within one budget, and the host learns whether all finished and whether time ran out.
export const SAVE_BUDGET_MS = 7500;
const REQUEST_ID = /^[0-9a-f]{32}$/;

export function isRequestId(value) {
  return typeof value === 'string' && REQUEST_ID.test(value);
}

export async function runSaveHandlers(handlers, timers, budgetMs = SAVE_BUDGET_MS) {
  let timer = null;
  const budget = new Promise((resolve) => {
    timer = timers.setTimeout(() => resolve('timed_out'), budgetMs);
  });
  const saves = Promise.all(handlers.map((handler) => Promise.resolve().then(handler)))
    .then(() => 'saved', () => 'failed');
  const outcome = await Promise.race([saves, budget]);
  timers.clearTimeout(timer);
  return { flushSucceeded: outcome === 'saved', flushTimedOut: outcome === 'timed_out' };
}

// Listens for one request event and answers each request id once through `command`.
export function answerSaveRequests({ bridge, event, command, handlers, timers }) {
  const answered = new Set();
  return bridge.listen(event, async (payload) => {
    const requestId = payload === null || typeof payload !== 'object' ? undefined : payload.request_id;
    if (!isRequestId(requestId) || answered.has(requestId)) return;
    answered.add(requestId);
    const outcome = await runSaveHandlers(handlers, timers);
    try {
      await bridge.invoke(command, { requestId, ...outcome });
    } catch {
      // An expired or superseded request is the host's to judge; the page has nothing to add.
    }
  });
}
