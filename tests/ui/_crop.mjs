import { launchBrowser } from './lib.mjs';
const [file, out, x, y, w, h] = process.argv.slice(2);
const b = await launchBrowser();
const p = await b.newPage({ viewport: { width: 1400, height: 2000 } });
await p.setContent('<body style="margin:0"></body>');
const data = (await import('node:fs')).readFileSync(file).toString('base64');
await p.setContent(`<body style="margin:0"><img src="data:image/png;base64,${data}"></body>`);
await p.screenshot({ path: out, clip: { x: +x, y: +y, width: +w, height: +h } });
await b.close();
