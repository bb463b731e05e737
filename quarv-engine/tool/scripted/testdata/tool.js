// A tool integration used by the engine's tests. Its behaviour is chosen by
// the parameter "mode"; each stage records what it saw in `calls`.
const xml = require('lumetra/xml');
var calls = [];

var tool = {
  name: 'fixture',
  version: '1.2',
  description: { short: 'Fixture tool', long: 'A tool for tests.' },
  parameters: [
    { id: 'mode', label: 'Mode', description: '', required: false,
      config: { type: 'input', defaultValue: '' } },
    { id: 'verbose', label: 'Verbose', description: '', required: false,
      config: { type: 'checkbox', defaultValue: true } },
  ],
  migrations: [{ type: 'renameTool', from: 'old', to: 'fixture', version: '1.0.0' }],
  SupportsWorkloadLaunch: true,
  ReportsCollectionFinished: true,
  capabilityInterfaceVersion: '1.0',
  probe: async function (engine, context) {
    calls.push('probe');
    if (context.params.mode === 'probe-no-advice') return { available: true, capabilities: {} };
    if (context.params.mode === 'probe-nothing') return;
    if (context.params.mode === 'probe-null') return null;
    return { available: true, capabilities: { 'cpu.cycles': { state: 'ok' } }, advice: [{ level: 'info', messageCode: 'x.y' }] };
  },
  run: function (engine, context) {
    calls.push('run');
    if (context.params.mode === 'boom') {
      throw new Error('boom');
    }
    if (context.params.mode === 'locality') {
      const e = new Error('no such locality');
      e.code = 'engine.tool.locality.UNSUPPORTED';
      e.metadata = { locality: 'x' };
      throw e;
    }
    return runAsync(engine, context);
  },
  validate: function (engine, context) {
    calls.push('validate');
    if (context.params.mode === 'invalid') return [{ level: 'error', messageCode: 'engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE', metadata: { a: 'b' } }];
    if (context.params.mode === 'validate-null') return null;
  },
  reformat: function () { calls.push('reformat'); },
  onStop: function () { calls.push('stop'); },
  onCancel: function () { calls.push('cancel'); },
};

async function runAsync(engine, context) {
  const mode = context.params.mode;
  if (mode === 'hang') await new Promise(() => {});
  if (mode === 'spin') { while (true) {} }
  if (mode === 'timer') {
    const start = engine.monotonicNow();
    await new Promise(r => setTimeout(r, 50));
    return engine.monotonicNow() - start;
  }
  if (mode === 'xml') return xml.parse('<a x="1"><b/></a>').children.length;
  if (mode === 'escape') return require('../outside_fixture.js');
  if (mode === 'console') console.log('stage says', 42);
  if (mode === 'helper') return require('./helper.js').twice(21);
}
