// Calls the shell's bridge the way the real page does, then reports back.
(async () => {
  const report = { inlineRan: window.inlineRan === true, violations: window.violations };
  const bridge = window.__ZOZEVADIR_SHELL__;
  report.bridgeKeys = bridge ? Object.keys(bridge) : null;
  report.coreKeys = bridge && bridge.core ? Object.keys(bridge.core) : null;
  const invoke = bridge.core.invoke;
  try {
    report.answer = await invoke('install_iphone_support');
  } catch (e) {
    report.rejected = e;
  }
  try {
    report.echo = await invoke('echo', { text: 'hello', n: 3 });
  } catch (e) {
    report.echoError = e;
  }
  try {
    await invoke('no_such_command', {});
  } catch (e) {
    report.unknown = e;
  }
  report.style = getComputedStyle(document.getElementById('status')).color;
  await invoke('report', report);
})();
