// The built-in console page in headless Chromium at 1280x720, steered by the test through stdin:
// one JSON command per line, one JSON report per step on stdout.
// Usage: node console.chromium.js <start-url>
'use strict';
const { launchChromium, stdinLines, report } = require('../../webpeer/cdp.js');

const text = (id) => `document.getElementById(${JSON.stringify(id)}).textContent`;

async function pressSpace(page) {
  // Nothing focused: the page's own shortcut, not a button's activation.
  await page.evaluate('document.activeElement && document.activeElement.blur && document.activeElement.blur(), true');
  for (const type of ['keyDown', 'keyUp'])
    await page.connection.send('Input.dispatchKeyEvent', { type, key: ' ', code: 'Space', windowsVirtualKeyCode: 32, text: type === 'keyDown' ? ' ' : undefined });
}

// Every control, scrolled into view the way a user would scroll to it: is it inside the window and
// the element found at its centre (not covered by another)?
const reachability = `(() => {
  const unreachable = [];
  const controls = Array.from(document.querySelectorAll('button, input, select, textarea, canvas'));
  for (const el of controls) {
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    const inside = r.width > 0 && r.height > 0 && x >= 0 && y >= 0 && x < innerWidth && y < innerHeight;
    if (!inside || !(hit === el || el.contains(hit) || (hit && hit.tagName === 'LABEL' && hit.contains(el))))
      unreachable.push((el.id || el.className || el.tagName) + ' at ' + Math.round(x) + ',' + Math.round(y));
  }
  return { checked: controls.length, unreachable, width: innerWidth, height: innerHeight };
})()`;

(async () => {
  const chromium = await launchChromium();
  const nextLine = stdinLines();
  try {
    const page = await chromium.newPage();
    await page.connection.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 720, deviceScaleFactor: 1, mobile: false });
    await page.navigate(process.argv[2]);
    await page.waitFor(`${text('link')} === 'engine ready' && ${text('deviceType')} !== '-'`, 60000);
    report({ step: 'ready',
      version: await page.evaluate(text('version')),
      storageRoot: await page.evaluate(text('storageRoot')),
      deviceType: await page.evaluate(text('deviceType')),
      deviceName: await page.evaluate(text('deviceName')),
      rate: await page.evaluate(text('deviceRate')),
      buffer: await page.evaluate(text('deviceBuffer')),
      outputs: await page.evaluate(text('deviceOutputs')),
      deviceChoices: await page.evaluate(`document.getElementById('deviceSelect').options.length`) });

    for (;;) {
      const command = JSON.parse(await nextLine());
      if (command.cmd === 'quit') break;
      if (command.cmd === 'load') {
        await page.evaluate(`(() => {
          document.getElementById('paths').value = ${JSON.stringify(command.lines.join('\n'))};
          document.getElementById('songBpm').value = '${command.bpm}';
          document.getElementById('loadSong').click();
          return true; })()`);
        await page.waitFor(`${text('loadStatus')}.startsWith('Loaded') || ${text('loadStatus')}.startsWith('Load failed')`, 60000);
        await page.waitFor('window.consoleStats.peakCount > 0', 60000);
        report({ step: 'loaded',
          status: await page.evaluate(text('loadStatus')),
          types: await page.evaluate(`Array.from(document.querySelectorAll('.track .type')).map((e) => e.textContent)`),
          failed: await page.evaluate(`document.querySelectorAll('.track.failed').length`),
          peakCount: await page.evaluate('window.consoleStats.peakCount'),
          lastLoadProgress: await page.evaluate('window.consoleStats.lastLoadProgress'),
          songTime: await page.evaluate(text('songTime')) });
      } else if (command.cmd === 'countIn') {
        await page.evaluate(`(() => { const box = document.getElementById('countIn');
          if (box.checked !== ${!!command.on}) box.click(); return true; })()`);
        report({ step: 'countIn', checked: await page.evaluate(`document.getElementById('countIn').checked`),
          clickOn: await page.evaluate(`document.getElementById('clickOn').checked`) });
      } else if (command.cmd === 'pickFolder') {
        await page.evaluate(`document.getElementById('paths').value = '', document.getElementById('pickFolder').click(), true`);
        await page.waitFor(`document.getElementById('paths').value !== '' || ${text('loadStatus')}.startsWith('No folder')`, 60000);
        report({ step: 'picked', lines: await page.evaluate(`document.getElementById('paths').value.split('\\n')`),
          status: await page.evaluate(text('loadStatus')) });
      } else if (command.cmd === 'play') {
        await pressSpace(page);
        await page.waitFor(`window.consoleStats.lastDrawnTime > ${command.untilSeconds} && !document.getElementById('pause').disabled`, 60000);
        report({ step: 'playing', songTime: await page.evaluate(text('songTime')),
          stretchLocked: await page.evaluate(`document.getElementById('applyStretch').disabled`) });
      } else if (command.cmd === 'stop') {
        await page.evaluate(`document.getElementById('stop').click(), true`);
        await page.waitFor(`${text('songTime')}.startsWith('0:00.0 /') && document.getElementById('pause').disabled`, 60000);
        report({ step: 'stopped', stats: await page.evaluate('window.consoleStats'),
          stretchLocked: await page.evaluate(`document.getElementById('applyStretch').disabled`) });
      } else if (command.cmd === 'seekAndSolo') {
        // A click in the middle of the position bar, as a mouse gives it; then one track soloed.
        const box = await page.evaluate(`(() => { const c = document.getElementById('positionBar'); c.scrollIntoView({ block: 'nearest' });
          const r = c.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
        for (const type of ['mousePressed', 'mouseReleased'])
          await page.connection.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
        await page.waitFor(`Math.abs(window.consoleStats.lastDrawnTime - ${command.expectSeconds}) < 0.5`, 60000);
        await page.evaluate(`document.querySelector('.track[data-id="${command.soloTrack}"] .solo').click(), true`);
        report({ step: 'seekedAndSoloed', songTime: await page.evaluate(text('songTime')) });
      } else if (command.cmd === 'badge') {
        await page.waitFor(`${text('deviceAlert')} === ${JSON.stringify(command.expect)}`, 60000);
        report({ step: 'badge', text: await page.evaluate(text('deviceAlert')),
          deviceName: await page.evaluate(text('deviceName')) });
      } else if (command.cmd === 'reach') {
        report({ step: 'reach', result: await page.evaluate(reachability) });
      } else if (command.cmd === 'keepUp') {
        // Plays for a while with every update in the event stream; samples how far the drawn time
        // trails the newest update.
        await page.evaluate(`document.getElementById('showUpdates').click(), true`);
        const before = await page.evaluate('Object.assign({}, window.consoleStats)');
        await pressSpace(page);
        await page.waitFor(`!document.getElementById('pause').disabled`, 60000);
        const started = Date.now();
        let maxLag = 0, samples = 0;
        while (Date.now() - started < command.seconds * 1000) {
          const s = await page.evaluate('window.consoleStats');
          maxLag = Math.max(maxLag, s.lastReceivedTime - s.lastDrawnTime);
          samples++;
          await new Promise((r) => setTimeout(r, 100));
        }
        const after = await page.evaluate('Object.assign({}, window.consoleStats)');
        // Once the updates stop coming faster than frames, the drawn time is the newest one.
        await pressSpace(page);
        await page.waitFor(`document.getElementById('pause').disabled`, 60000);
        await page.waitFor('window.consoleStats.lastDrawnTime === window.consoleStats.lastReceivedTime', 30000);
        report({ step: 'keptUp', seconds: (Date.now() - started) / 1000, samples, maxLagSeconds: maxLag,
          updates: after.updatesReceived - before.updatesReceived, frames: after.framesDrawn - before.framesDrawn,
          handlerMsMax: after.handlerMsMax, eventsReceived: after.eventsReceived, eventRows: await page.evaluate(`document.getElementById('eventLog').textContent.split('\\n').length`),
          // The newest row of the stream's state, past the program's own log lines (a line such as
          // the stop's may come after the last update).
          lastRow: await page.evaluate(`document.getElementById('eventLog').textContent.split('\\n').filter((row) => !row.includes('DEBUG_LOG')).pop()`) });
      }
    }
    report({ step: 'done', errors: page.consoleErrors });
  } finally {
    await chromium.close();
  }
})().then(() => process.exit(0), (e) => { report({ step: 'error', message: String(e && e.stack || e) }); process.exit(1); });
