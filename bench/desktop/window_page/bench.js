// The benchmark page of window.sh, the same for the engine and the bare
// window. mode.js names what this run measures (`MODE`); results go out as
// `qv.call('report', text)` lines, each "NAME VALUE".
const report = (text) => window.qv.call('report', text);

// Sequential calls for `ms` milliseconds after a warm-up: calls per second.
async function callRate(call, ms) {
  for (let i = 0; i < 200; i++) await call(i);
  let count = 0;
  const start = performance.now();
  let now = start;
  while (now - start < ms) {
    for (let k = 0; k < 50; k++) await call(count++);
    now = performance.now();
  }
  return (count * 1000) / (now - start);
}

// 1,000 small files fetched together: resources per second.
async function fetchRound() {
  const start = performance.now();
  const texts = await Promise.all(Array.from({ length: 1000 }, (_, i) =>
    fetch('qv://app/r/' + String(i).padStart(4, '0') + '.txt').then((r) => (r.ok ? r.text() : ''))));
  const took = performance.now() - start;
  if (texts.some((t) => t.length === 0)) throw new Error('a resource did not load');
  return 1000000 / took;
}

window.addEventListener('load', async () => {
  const loaded = Date.now();
  try {
    if (MODE === 'startup') {
      await report('loaded ' + loaded);
      const answered = Date.now();
      await report('navigation ' + performance.timeOrigin);
      await report('first_answer ' + answered);
      return;  // the harness reads the memory, then ends the process
    }
    if (MODE === 'calls') {
      await report('engine_version ' + await callRate(() => window.qv.app.engine_version(), 2000));
      await report('qv_call ' + await callRate((i) => window.qv.call('same', i), 2000));
    }
    if (MODE === 'resources') {
      await report('resources_cold ' + await fetchRound());
      const warm = [];
      for (let i = 0; i < 5; i++) warm.push(await fetchRound());
      warm.sort((a, b) => a - b);
      await report('resources_warm ' + warm[2]);
    }
  } catch (error) {
    await report('error ' + error);
  }
  document.getElementById('state').textContent = 'done';
  await report('done 1');
  await window.qv.app.quit();
}, { once: true });
