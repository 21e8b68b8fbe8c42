// A viewer page from a dist folder in headless Chromium, against the real program: the page, with
// the code, asks for its scripts and style sheet as a browser does. The test process holds every
// other place of the server meanwhile, and says on stdin when to load. Reports one JSON line.
// Usage: node files.chromium.js <port> <code>
'use strict';
const { launchChromium, stdinLines, report } = require('../../../webpeer/cdp.js');

const [port, code] = process.argv.slice(2);
const next = stdinLines();

(async () => {
  const chromium = await launchChromium();
  try {
    const page = await chromium.newPage();
    report({ step: 'ready' });
    await next(); // every place is held
    await page.navigate(`http://127.0.0.1:${port}/?token=${code}`);
    report({ step: 'loaded',
      scripts: await page.evaluate('window.partsRun || 0'),
      color: await page.evaluate('getComputedStyle(document.body).color'),
      cookie: await page.evaluate('document.cookie'),
      errors: page.consoleErrors });
  } finally {
    await chromium.close();
  }
})().then(() => process.exit(0), (e) => { report({ step: 'error', message: String(e && e.stack || e) }); process.exit(1); });
