// Launches the workload on the target through the agent and records a CSV
// table of three rows: the start, the workload's first line of output and
// its exit code.
var state = { stopped: false, cancelled: false, process: null };

var tool = {
  name: 'e2e_rows',
  version: '1.0',
  description: { short: 'Sample rows', long: 'Launches the workload and records what it printed.' },
  parameters: [],
  SupportsWorkloadLaunch: true,
  probe: async function (engine, context) {
    return { available: true, capabilities: {}, advice: [] };
  },
  validate: function (engine, context) { return []; },
  run: async function (engine, context) {
    var w = context.workload;
    if (!w || w.type !== 'launch') throw new Error('e2e_rows needs a launch workload');
    var options = { environment: w.environment || {}, stdout: { redirect: 'STREAM' } };
    if (w.workingDir) options.workingDirectory = w.workingDir;
    var p = await engine.startProcess(w.command, options);
    state.process = p;
    var out = '';
    for await (const chunk of p.stdout) out += chunk;
    var done = await p.wait();
    state.process = null;
    if (state.cancelled) throw new Error('e2e_rows was cancelled');
    var first = out.split('\n')[0].replace(/[",\r]/g, '');
    var rows = await engine.createRunFile('rows.csv', { name: 'e2e_rows/table', version: '1.0' });
    await rows.append('n,label\n');
    await rows.append('1,started\n');
    await rows.append('2,' + first + '\n');
    await rows.append('3,exit ' + done.exitCode + '\n');
    await rows.close();
  },
  reformat: async function (engine, context) {},
  onStop: function () {
    state.stopped = true;
    if (state.process) state.process.kill();
  },
  onCancel: function () {
    state.cancelled = true;
    if (state.process) state.process.kill();
  },
};
