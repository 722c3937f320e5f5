// What the launcher shows of the local runtime, from the host's `quenlark-runtime` events.
const STAGE_TEXT = {
  starting_runtime: 'Starting the local runtime…',
  opening_agent: 'Opening your agent…',
  opening_agents: 'Opening the agent directory…',
  workspace_ready: 'Your workspace is ready.',
};

export const INITIAL_RUNTIME = Object.freeze({ phase: 'starting', text: STAGE_TEXT.starting_runtime });

function stageText(stage) {
  return (typeof stage === 'string' && Object.hasOwn(STAGE_TEXT, stage)) ? STAGE_TEXT[stage] : 'Starting…';
}

function textOf(value) {
  return typeof value === 'string' && value.length > 0 ? value : null;
}

export function runtimeStatusFor(event) {
  if (event === null || typeof event !== 'object') return null;
  const attempt = Number.isInteger(event.attempt) ? event.attempt : null;
  switch (event.event) {
    case 'starting':
      return { phase: 'starting', attempt, text: stageText(event.stage) };
    case 'restarting': {
      const message = textOf(event.message);
      return {
        phase: 'restarting', attempt,
        text: attempt === null ? 'Restarting the local runtime…' : `Restarting the local runtime (attempt ${attempt} of 3)…`,
        detail: message,
      };
    }
    case 'recovered':
      return { phase: 'ready', text: stageText(event.stage ?? 'workspace_ready') };
    case 'recovering':
      return { phase: 'recovering', text: 'The local runtime is recovering…' };
    case 'stopping':
      return { phase: 'stopping', text: 'The local runtime is stopping…' };
    case 'fatal':
      return {
        phase: 'fatal', text: 'Quenlark could not start its local runtime.',
        detail: textOf(event.message), canRetry: event.can_retry === true,
      };
    default:
      return null;
  }
}
