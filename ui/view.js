// Draws the launcher's state into the document. Text only ever goes in through textContent.
const MODE_TITLES = {
  starting: 'Starting Quenlark',
  switching: 'Switching agents',
  recovery: 'Recovering your workspace',
};

// The progress bar moves only while the window is seen and the runtime is on its way.
export function progressAnimates(state) {
  return state.visible !== false && state.runtime.phase !== 'fatal' && state.runtime.phase !== 'ready';
}

function show(element, visible) {
  element.hidden = !visible;
}

function setText(element, text) {
  element.textContent = text ?? '';
  show(element, Boolean(text));
}

function updateText(update) {
  switch (update.phase) {
    case 'checking': return 'Checking for updates…';
    case 'available': return `Quenlark ${update.version} is available.`;
    case 'downloading': return update.percent === null || update.percent === undefined
      ? 'Downloading the update…' : `Downloading the update… ${update.percent}%`;
    case 'installing': return 'Installing the update. Quenlark will restart.';
    case 'checked':
    case 'failed': return update.text;
    default: return '';
  }
}

function diagnosticsText(diagnostics) {
  switch (diagnostics.phase) {
    case 'exporting': return 'Preparing the diagnostics report…';
    case 'handed': return `Downloading ${diagnostics.filename} to your download folder.`;
    case 'saved': return `Saved ${diagnostics.filename} in your download folder.`;
    case 'failed': return diagnostics.text;
    default: return '';
  }
}

function agentText(agents) {
  switch (agents.phase) {
    case 'selecting': return 'Selecting the agent…';
    case 'current': return 'This agent is already running.';
    case 'switching': return 'Switching to the selected agent…';
    case 'failed': return agents.text;
    default: return '';
  }
}

export function documentView(doc) {
  const $ = (id) => doc.getElementById(id);
  const agentChoice = $('agent-choice');
  let agentsListed = false;

  function agentName(agents, id) {
    const agent = agents.list.find((entry) => entry.id === id);
    return agent ? agent.name : id;
  }

  return {
    render(state) {
      const title = state.mode === 'switching' && state.agent
        ? `Switching to ${agentName(state.agents, state.agent)}` : MODE_TITLES[state.mode];
      $('mode-title').textContent = title;
      doc.body.dataset.runtime = state.runtime.phase;

      $('runtime-text').textContent = state.runtime.text;
      setText($('runtime-detail'), state.runtime.detail);
      show($('runtime-progress'), state.runtime.phase !== 'fatal' && state.runtime.phase !== 'ready');
      $('runtime-progress').dataset.animate = progressAnimates(state) ? 'on' : 'off';
      show($('retry'), state.runtime.phase === 'fatal' && state.runtime.canRetry === true);

      if (!agentsListed) {
        for (const agent of state.agents.list) {
          const option = doc.createElement('option');
          option.value = agent.id;
          option.textContent = agent.name;
          agentChoice.append(option);
        }
        agentsListed = true;
      }
      agentChoice.value = state.agents.selected;
      setText($('agent-status'), agentText(state.agents));

      setText($('update-status'), updateText(state.update));
      setText($('update-notes'), state.update.phase === 'available' ? state.update.notes : null);
      show($('install-update'), state.update.phase === 'available');
      show($('cancel-update'), state.update.phase === 'downloading');
      $('check-update').disabled = ['checking', 'downloading', 'installing'].includes(state.update.phase);

      setText($('diagnostics-status'), diagnosticsText(state.diagnostics));
      $('export-diagnostics').disabled = state.diagnostics.phase === 'exporting';
      setText($('notice'), state.notice);
    },

    saveFile(filename, contents) {
      const link = doc.createElement('a');
      link.href = URL.createObjectURL(new Blob([contents], { type: 'application/json' }));
      link.download = filename;
      link.hidden = true;
      doc.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 0);
    },
  };
}
