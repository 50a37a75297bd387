// Kestrune dashboard: polls the control API once a second, renders the
// connection state, the per-network table and the 60-second chart, and sends
// one POST per user action. Opened from a local file or with ?demo=STATE it
// runs on simulated data and sends nothing.
'use strict';

(() => {
  // ---------------------------------------------------------------------
  // Constants

  const POLL_MS = 1000;
  // A status request that has not answered after this long counts as failed,
  // so a hung service shows the offline view instead of nothing.
  const POLL_TIMEOUT_MS = 5000;
  const HISTORY_LEN = 60;
  const SAVED_SHOW_MS = 4000;
  const DEMO_DELAY_MS = 250;
  const LINK_PREFIX = 'kestrune://';
  const DASH = '\u2013';
  const SVG_NS = 'http://www.w3.org/2000/svg';

  // The plot's drawing units: time runs left to right, 4 units of head room.
  const PLOT = { w: 600, h: 180, head: 4, base: 179.5 };

  // Colour numbers handed to networks in order of first sight. Chart colour 5
  // (violet) and, until the sixth network, 1 (blue) sit too close to the
  // brand indigo.
  const SERIES = [2, 3, 4, 6, 7, 1];

  // Steps of the chart scale within one power of ten.
  const SCALE_STEPS = [1, 1.5, 2, 3, 4, 5, 6, 8, 10];

  const MODES = ['auto', 'bond', 'failover'];

  // Error phrases of the system and the client engine, tested in order.
  const FRIENDLY_ERRORS = [
    ['access is denied', 'errAdmin'],
    ['no answer from the server', 'errNoAnswer'],
    ['no usable network', 'errNoNet'],
  ];

  // Kind icons: path data on a 24-unit grid, drawn with 2-unit round strokes.
  const KIND_ICONS = {
    wifi: [
      'M3.51 10.51A12 12 0 0 1 20.49 10.51',
      'M6.34 13.34A8 8 0 0 1 17.66 13.34',
      'M9.17 16.17A4 4 0 0 1 14.83 16.17',
      'M12 19.5h.01',
    ],
    usb: ['M9 2.5h6a2 2 0 0 1 2 2v15a2 2 0 0 1-2 2H9a2 2 0 0 1-2-2v-15a2 2 0 0 1 2-2z', 'M11 18h2'],
    ethernet: [
      'M10 3h4a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1h-4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z',
      'M3 15h4a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1v-4a1 1 0 0 1 1-1z',
      'M17 15h4a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1h-4a1 1 0 0 1-1-1v-4a1 1 0 0 1 1-1z',
      'M12 9v3M5 15v-3h14v3',
    ],
    cellular: ['M3.5 19.5h.01', 'M8 19.5v-4', 'M12 19.5v-7', 'M16 19.5v-10', 'M20 19.5v-13'],
    bluetooth: ['M7 7l10 10-5 5V2l5 5L7 17'],
  };

  // The page's texts. Arabic texts that carry the link prefix wrap it in
  // left-to-right isolates (U+2066 ... U+2069).
  const TEXT = {
    en: {
      loading: 'Loading',
      connect: 'Connect',
      disconnect: 'Disconnect',
      cancel: 'Cancel',
      stOffline: 'Service not running',
      stNoLink: 'No device link yet',
      stDisconnected: 'Not connected',
      stConnecting: 'Connecting',
      stReconnecting: 'Reconnecting',
      stConnected: 'Connected over {n}',
      nets1: '1 network',
      nets2: '2 networks',
      netsN: '{n} networks',
      viaNets: 'over {n}',
      combinedDown: 'Combined download',
      mbps: 'Mbit/s',
      upload: 'Upload',
      last60: 'Last 60 s',
      chartDesc: 'Combined download over the last 60 seconds: now {now}, peak {max} Mbit/s.',
      chartIdle: 'No traffic yet.',
      idleOffH: 'Not connected',
      idleOffP: 'Connect to bond {n} into one.',
      idleOffP0: 'Connect once a network with internet is available.',
      idleConnH: 'Connecting to the server',
      idleConnP: 'Server {s}',
      offTitle: 'The Kestrune service is not running',
      offBody: 'Start it from the Start menu (Kestrune) or reinstall. This window connects to it as soon as it runs.',
      networks: 'Networks',
      netsNote: 'Every network with internet joins on its own. Switch one off to leave it out of the bond.',
      colNetwork: 'Network',
      colShare: 'Share',
      colDown: 'Down',
      colUp: 'Up',
      colRtt: 'Latency',
      colLoss: 'Loss',
      colUse: 'Use',
      noNets: 'No network with internet on this PC.',
      useNet: 'Use {name}',
      netDown: 'Not answering',
      netOff: 'Off',
      netIdle: 'Ready',
      netMtu: 'MTU {n}',
      kind_wifi: 'Wi-Fi',
      kind_ethernet: 'Ethernet',
      kind_usb: 'USB phone',
      kind_cellular: 'Mobile broadband',
      kind_bluetooth: 'Bluetooth',
      settings: 'Settings',
      modeLabel: 'Bonding mode',
      modeAuto: 'Automatic',
      modeAutoDesc: 'Downloads and video use every network; games and calls take the fastest one with a copy on the second.',
      modeBond: 'Maximum speed',
      modeBondDesc: 'All traffic is split across every network, nothing duplicated.',
      modeFailover: 'Backup only',
      modeFailoverDesc: 'One network at a time; the next takes over at once if it drops.',
      autoConnect: 'Connect when the PC starts',
      autoConnectDesc: 'Kestrune runs as a background service, even with this window closed.',
      deviceTitle: 'Device and server',
      device: 'Device',
      server: 'Server',
      replaceLink: 'Replace the device link',
      saveLink: 'Save link',
      onboardTitle: 'Add your device link',
      onboardBody: 'Your server admin sends you a link that starts with kestrune://. Paste it here once and Kestrune connects on its own from then on.',
      linkLabel: 'Device link',
      importBtn: 'Save and connect',
      linkEmpty: 'Paste the link first.',
      linkBad: 'That is not a Kestrune link. It starts with kestrune://',
      importNeedsAdmin: 'Only an administrator can change the device link of the Kestrune service. Open a console with "Run as administrator" and run: kestrune import followed by the link. The service takes it up without a restart.',
      saved: 'Link saved.',
      themeDark: 'Dark theme',
      themeLight: 'Light theme',
      errTitle: 'Cannot reach the server yet',
      errAdmin: 'The service needs administrator rights. Reinstall Kestrune.',
      errNoAnswer: 'The server does not answer. Check that the networks have internet and the server is up.',
      errNoNet: 'No network with internet.',
      uptime: 'Connected for {t}',
      tunnel: 'Tunnel address {a}',
    },
    ar: {
      loading: 'جارٍ التحميل',
      connect: 'اتصال',
      disconnect: 'قطع الاتصال',
      cancel: 'إلغاء',
      stOffline: 'الخدمة متوقفة',
      stNoLink: 'لم يُضف رابط الجهاز',
      stDisconnected: 'غير متصل',
      stConnecting: 'جارٍ الاتصال',
      stReconnecting: 'إعادة الاتصال',
      stConnected: 'متصل عبر {n}',
      nets1: 'شبكة واحدة',
      nets2: 'شبكتين',
      netsN: '{n} شبكات',
      viaNets: 'عبر {n}',
      combinedDown: 'سرعة التنزيل المدمجة',
      mbps: 'ميغابت/ث',
      upload: 'الرفع',
      last60: 'آخر 60 ثانية',
      chartDesc: 'التنزيل المدمج خلال آخر 60 ثانية: الآن {now}، والذروة {max} ميغابت/ث.',
      chartIdle: 'لا توجد حركة بعد.',
      idleOffH: 'غير متصل',
      idleOffP: 'اتصل لدمج {n} في اتصال واحد.',
      idleOffP0: 'اتصل عندما تتوفر شبكة فيها إنترنت.',
      idleConnH: 'جارٍ الاتصال بالخادم',
      idleConnP: 'الخادم {s}',
      offTitle: 'خدمة Kestrune لا تعمل',
      offBody: 'شغّلها من قائمة ابدأ (Kestrune) أو أعد تثبيتها. تتصل هذه النافذة بها فور تشغيلها.',
      networks: 'الشبكات',
      netsNote: 'تنضم كل شبكة فيها إنترنت من تلقاء نفسها. أطفئ شبكة لإخراجها من الدمج.',
      colNetwork: 'الشبكة',
      colShare: 'الحصة',
      colDown: 'تنزيل',
      colUp: 'رفع',
      colRtt: 'الاستجابة',
      colLoss: 'الفقد',
      colUse: 'استخدام',
      noNets: 'لا توجد شبكة فيها إنترنت على هذا الحاسوب.',
      useNet: 'استخدام {name}',
      netDown: 'لا يستجيب',
      netOff: 'مطفأة',
      netIdle: 'جاهزة',
      netMtu: 'وحدة الإرسال القصوى {n}',
      kind_wifi: 'واي فاي',
      kind_ethernet: 'سلكي',
      kind_usb: 'هاتف USB',
      kind_cellular: 'إنترنت موبايل',
      kind_bluetooth: 'بلوتوث',
      settings: 'الإعدادات',
      modeLabel: 'طريقة الدمج',
      modeAuto: 'تلقائي',
      modeAutoDesc: 'التنزيلات والفيديو تستخدم كل الشبكات، والألعاب والمكالمات تأخذ أسرعها مع نسخة على الثانية.',
      modeBond: 'أقصى سرعة',
      modeBondDesc: 'تتوزع كل الحركة على كل الشبكات، ولا يتكرر شيء.',
      modeFailover: 'احتياطي',
      modeFailoverDesc: 'شبكة واحدة في كل مرة، وتتولى التالية فوراً إذا انقطعت.',
      autoConnect: 'الاتصال تلقائياً عند تشغيل الحاسوب',
      autoConnectDesc: 'تعمل Kestrune خدمةً في الخلفية، حتى مع إغلاق هذه النافذة.',
      deviceTitle: 'الجهاز والخادم',
      device: 'الجهاز',
      server: 'الخادم',
      replaceLink: 'استبدال رابط الجهاز',
      saveLink: 'حفظ الرابط',
      onboardTitle: 'أضف رابط جهازك',
      onboardBody: 'يرسل إليك مسؤول الخادم رابطاً يبدأ بـ \u2066kestrune://\u2069. الصقه هنا مرة واحدة وستتصل Kestrune من تلقاء نفسها بعد ذلك.',
      linkLabel: 'رابط الجهاز',
      importBtn: 'حفظ والاتصال',
      linkEmpty: 'الصق الرابط أولاً.',
      linkBad: 'هذا ليس رابط Kestrune. يبدأ الرابط بـ \u2066kestrune://\u2069',
      importNeedsAdmin: 'لا يغيّر رابط جهاز خدمة Kestrune إلا المسؤول. افتح موجه الأوامر بخيار «تشغيل كمسؤول» ونفّذ: \u2066kestrune import\u2069 متبوعاً بالرابط. تأخذه الخدمة دون إعادة تشغيل.',
      saved: 'تم حفظ الرابط.',
      themeDark: 'الوضع الداكن',
      themeLight: 'الوضع الفاتح',
      errTitle: 'لم يتم الوصول إلى الخادم بعد',
      errAdmin: 'تحتاج الخدمة إلى صلاحيات المسؤول. أعد تثبيت Kestrune.',
      errNoAnswer: 'الخادم لا يستجيب. تأكد من أن الشبكات متصلة بالإنترنت وأن الخادم يعمل.',
      errNoNet: 'لا توجد شبكة فيها إنترنت.',
      uptime: 'متصل منذ {t}',
      tunnel: 'عنوان النفق {a}',
    },
  };

  // ---------------------------------------------------------------------
  // Page state

  const page = {
    lang: 'ar',
    status: null,
    offline: false,
    history: [],
    colorOf: new Map(),
    busy: new Set(),
    demo: null,
  };

  // Network rows by id, in order of first sight.
  const rows = new Map();

  const root = document.documentElement;
  const byId = (id) => document.getElementById(id);
  let ui = null;

  // ---------------------------------------------------------------------
  // Texts and formats

  function t(key, vars) {
    const table = TEXT[page.lang] || TEXT.en;
    const has = (o) => Object.prototype.hasOwnProperty.call(o, key);
    let s = has(table) ? table[key] : has(TEXT.en) ? TEXT.en[key] : key;
    if (vars) {
      for (const name of Object.keys(vars)) s = s.split('{' + name + '}').join(String(vars[name]));
    }
    return s;
  }

  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);
  const mbit = (bps) => (num(bps) * 8) / 1e6;
  const fmt = (v) => (v >= 100 ? Math.round(v).toString() : v.toFixed(1));

  function duration(sec) {
    const s = Math.floor(num(sec));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const pad = (n) => String(n).padStart(2, '0');
    return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${m}:${pad(s % 60)}`;
  }

  function netsWord(n) {
    if (n === 1) return t('nets1');
    if (n === 2) return t('nets2');
    return t('netsN', { n });
  }

  function friendlyError(text) {
    const low = text.toLowerCase();
    for (const [phrase, key] of FRIENDLY_ERRORS) if (low.includes(phrase)) return t(key);
    return text;
  }

  function niceMax(peak) {
    if (!(peak > 1)) return 1;
    let p = Math.pow(10, Math.floor(Math.log10(peak)));
    if (p * 10 <= peak) p *= 10;
    if (p > peak) p /= 10;
    for (const step of SCALE_STEPS) if (step * p >= peak) return step * p;
    return 10 * p;
  }

  const fmtScale = (max) => (max >= 10 ? Math.round(max).toString() : String(Math.round(max * 10) / 10));

  // ---------------------------------------------------------------------
  // DOM helpers

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // Sets a table text and records its key, so a language change re-reads it.
  function setKey(el, key, vars) {
    if (el.dataset.i18n !== key) el.dataset.i18n = key;
    setText(el, t(key, vars));
  }

  // Sets a table text whose one placeholder holds a technical value; the
  // value goes into a left-to-right span so that it reads correctly in
  // Arabic too.
  function setKeyLtr(el, key, name, value) {
    const sig = page.lang + '\u0000' + key + '\u0000' + value;
    if (el.dataset.sig === sig) return;
    el.dataset.sig = sig;
    el.dataset.i18n = key;
    const parts = t(key).split('{' + name + '}');
    const nodes = [];
    parts.forEach((part, i) => {
      if (i > 0) {
        const span = document.createElement('span');
        span.dir = 'ltr';
        span.textContent = value;
        nodes.push(span);
      }
      if (part) nodes.push(document.createTextNode(part));
    });
    el.replaceChildren(...nodes);
  }

  function clearText(el) {
    delete el.dataset.i18n;
    delete el.dataset.sig;
    if (el.firstChild) el.replaceChildren();
  }

  function show(el, on) {
    if (el.hidden === on) el.hidden = !on;
  }

  function setAttr(el, name, value) {
    if (el.getAttribute(name) !== value) el.setAttribute(name, value);
  }

  function svgIcon(paths, cls) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', cls);
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    for (const d of paths) {
      const p = document.createElementNS(SVG_NS, 'path');
      p.setAttribute('d', d);
      svg.append(p);
    }
    return svg;
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  const isBusy = (ctrl) => ctrl.getAttribute('aria-busy') === 'true';

  // ---------------------------------------------------------------------
  // Storage (may be switched off: a failed read is empty, a failed write is dropped)

  function readStore(key) {
    try {
      return window.localStorage.getItem(key) || '';
    } catch {
      return '';
    }
  }

  function writeStore(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // Storage switched off: the choice lasts for this page only.
    }
  }

  // ---------------------------------------------------------------------
  // Talking to the control API (or the demo)

  async function readBody(res) {
    try {
      const data = JSON.parse(await res.text());
      return data && typeof data === 'object' ? data : {};
    } catch {
      return {};
    }
  }

  async function fetchStatus() {
    if (page.demo) return page.demo.status();
    const res = await fetch('/api/status', { cache: 'no-store', signal: AbortSignal.timeout(POLL_TIMEOUT_MS) });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const data = JSON.parse(await res.text());
    if (!data || typeof data !== 'object' || Array.isArray(data)) throw new Error('not a status');
    return data;
  }

  // Sends one action and returns the answer's body; fails with the API's
  // error text, or "HTTP " and the code.
  async function send(path, query, body) {
    if (page.demo) return page.demo.act(path, query, body);
    const qs = new URLSearchParams(query || {}).toString();
    const init = { method: 'POST', headers: { 'X-Kestrune': '1' }, cache: 'no-store' };
    if (body !== undefined) init.body = body;
    const res = await fetch('/api/' + path + (qs ? '?' + qs : ''), init);
    const data = await readBody(res);
    if (!res.ok) {
      const err = new Error(data.error ? String(data.error) : 'HTTP ' + res.status);
      err.status = res.status;
      err.fromApi = Boolean(data.error); // the API's own refusal, not the guard's
      throw err;
    }
    return data;
  }

  async function act(path, query, body) {
    const data = await send(path, query, body);
    if (data.state) apply(data);
    return data;
  }

  // Runs an action with at most one request in flight per action word. The
  // control, if given, shows its spinner and is disabled meanwhile. Returns
  // undefined without sending when the word is already in flight.
  async function run(ctrl, path, query, body) {
    if (page.busy.has(path)) return undefined;
    page.busy.add(path);
    if (ctrl) {
      ctrl.setAttribute('aria-busy', 'true');
      ctrl.disabled = true;
    }
    try {
      return await act(path, query, body);
    } finally {
      page.busy.delete(path);
      if (ctrl) {
        ctrl.removeAttribute('aria-busy');
        ctrl.disabled = false;
      }
      reapply();
    }
  }

  function reapply() {
    if (page.offline) renderOffline();
    else if (page.status) apply(page.status);
  }

  // ---------------------------------------------------------------------
  // Polling

  async function tick() {
    let st;
    try {
      st = await fetchStatus();
    } catch {
      pushHistory(null);
      renderOffline();
      return null;
    }
    pushHistory(st);
    apply(st);
    return st;
  }

  function pushHistory(st) {
    const sample = new Map();
    if (st && st.state === 'connected') {
      for (const n of netsOf(st)) if (n.active) sample.set(String(n.id), mbit(n.rxBps));
    }
    page.history.push(sample);
    if (page.history.length > HISTORY_LEN) page.history.splice(0, page.history.length - HISTORY_LEN);
  }

  const netsOf = (st) => (Array.isArray(st.networks) ? st.networks.filter((n) => n && typeof n === 'object') : []);

  // ---------------------------------------------------------------------
  // Rendering

  function apply(st) {
    page.status = st;
    page.offline = false;
    const configured = st.configured === true;
    const state = configured ? String(st.state || 'disconnected') : 'disconnected';
    const nets = netsOf(st);

    setAttr(ui.state, 'data-state', state);
    if (state === 'connected') {
      const live = nets.filter((n) => n.active && n.alive).length;
      setKey(ui.stateText, 'stConnected', { n: netsWord(Math.max(1, live)) });
    } else {
      let key = 'stDisconnected';
      if (!configured) key = 'stNoLink';
      else if (state === 'connecting') key = 'stConnecting';
      else if (state === 'reconnecting') key = 'stReconnecting';
      setKey(ui.stateText, key);
    }

    show(ui.topDisconnect, state === 'connected');

    const error = configured && state !== 'connected' && st.error ? String(st.error) : '';
    show(ui.notice, error !== '');
    if (error) {
      setAttr(ui.notice, 'data-kind', 'warning');
      setKey(ui.noticeTitle, 'errTitle');
      setText(ui.noticeBody, friendlyError(error));
    }

    show(ui.onboard, !configured);
    show(ui.hero, configured);
    show(ui.settings, configured);
    show(ui.nets, true);

    renderHero(st, state, nets);
    renderNets(state, nets);
    renderSettings(st);

    setText(ui.version, st.version ? String(st.version) : '');
    if (st.address) setKeyLtr(ui.tunnel, 'tunnel', 'a', String(st.address).split('/')[0]);
    else clearText(ui.tunnel);
    if (num(st.connectedSec) > 0) setKeyLtr(ui.uptime, 'uptime', 't', duration(st.connectedSec));
    else clearText(ui.uptime);
  }

  function renderOffline() {
    page.offline = true;
    page.status = null;
    setAttr(ui.state, 'data-state', 'offline');
    setKey(ui.stateText, 'stOffline');
    show(ui.topDisconnect, false);
    show(ui.notice, false);
    show(ui.onboard, false);
    show(ui.hero, true);
    show(ui.nets, false);
    show(ui.settings, false);
    setIdle(true);
    setAttr(ui.hero, 'data-view', 'offline');
    setKey(ui.idleH, 'offTitle');
    setKey(ui.idleP, 'offBody');
    show(ui.heroBtn, false);
    clearText(ui.tunnel);
    clearText(ui.uptime);
  }

  function setIdle(idle) {
    setAttr(ui.hero, 'data-idle', String(idle));
    setAttr(ui.hero, 'aria-labelledby', idle ? 'idle-h' : 'lead-label');
    show(ui.heroIdle, idle);
    show(ui.heroLead, !idle);
  }

  function renderHero(st, state, nets) {
    const connected = state === 'connected';
    setIdle(!connected);
    if (connected) {
      setText(ui.downNum, fmt(mbit(st.rxBps)));
      setText(ui.upNum, fmt(mbit(st.txBps)));
      drawArea(st);
      return;
    }
    show(ui.heroBtn, true);
    const attempting = state === 'connecting' || state === 'reconnecting';
    setAttr(ui.hero, 'data-view', attempting ? 'connecting' : 'disconnected');
    if (attempting) {
      setKey(ui.idleH, state === 'reconnecting' ? 'stReconnecting' : 'idleConnH');
      setKeyLtr(ui.idleP, 'idleConnP', 's', st.server ? String(st.server).split(':')[0] : '');
      setHeroButton('disconnect', 'cancel', 'btn-secondary');
    } else {
      setKey(ui.idleH, 'idleOffH');
      const enabled = nets.filter((n) => n.enabled).length;
      if (enabled > 0) setKey(ui.idleP, 'idleOffP', { n: netsWord(enabled) });
      else setKey(ui.idleP, 'idleOffP0');
      setHeroButton('connect', 'connect', 'btn-primary');
    }
  }

  function setHeroButton(action, key, style) {
    const btn = ui.heroBtn;
    if (isBusy(btn)) return;
    btn.dataset.action = action;
    setKey(ui.heroBtnText, key);
    btn.classList.toggle('btn-primary', style === 'btn-primary');
    btn.classList.toggle('btn-secondary', style === 'btn-secondary');
  }

  function colorFor(id) {
    if (!page.colorOf.has(id)) page.colorOf.set(id, SERIES[page.colorOf.size % SERIES.length]);
    return page.colorOf.get(id);
  }

  function makeRow(id) {
    const tr = el('tr', 'net-row');
    tr.dataset.id = id;

    const head = el('th', 'col-net');
    head.scope = 'row';
    const wrap = el('div', 'net');
    const iconBox = el('span', 'net-icon');
    const text = el('div', 'net-text');
    const nameLine = el('div', 'net-name');
    const swatch = el('span', 'swatch');
    swatch.setAttribute('aria-hidden', 'true');
    const name = el('span', 'name');
    nameLine.append(swatch, name);
    const meta = el('div', 'net-meta');
    const kind = el('span', 'kind');
    const ip = el('span', 'ip');
    ip.dir = 'ltr';
    // The largest datagram the path has been found to carry (its MTU).
    const mtu = el('span', 'mtu num');
    const tag = el('span', 'tag');
    tag.hidden = true;
    meta.append(kind, ip, mtu, tag);
    text.append(nameLine, meta);
    wrap.append(iconBox, text);
    head.append(wrap);

    const shareCell = el('td', 'col-share');
    const share = el('div', 'share');
    const bar = el('span', 'bar');
    const fill = el('span', 'bar-fill');
    bar.append(fill);
    const pct = el('span', 'pct num');
    share.append(bar, pct);
    shareCell.append(share);

    const down = el('td', 'col-num col-down num');
    const up = el('td', 'col-num col-up num');
    const rtt = el('td', 'col-num col-rtt num');
    const loss = el('td', 'col-num col-loss num');

    const useCell = el('td', 'col-use');
    const sw = el('button', 'switch');
    sw.type = 'button';
    sw.setAttribute('role', 'switch');
    sw.setAttribute('aria-checked', 'false');
    const knob = el('span', 'switch-knob');
    knob.setAttribute('aria-hidden', 'true');
    sw.append(knob);
    useCell.append(sw);
    sw.addEventListener('click', () => toggleNetwork(id, sw));

    tr.append(head, shareCell, down, up, rtt, loss, useCell);
    return { tr, iconBox, swatch, name, kind, ip, mtu, tag, fill, pct, down, up, rtt, loss, sw, kindShown: null, color: 0 };
  }

  function renderNets(state, nets) {
    show(ui.noNets, nets.length === 0);
    show(ui.netTableWrap, nets.length > 0);
    let total = 0;
    for (const n of nets) if (n.active) total += num(n.rxBps);
    const seen = new Set();
    for (const n of nets) {
      const id = String(n.id);
      seen.add(id);
      let row = rows.get(id);
      if (!row) {
        row = makeRow(id);
        rows.set(id, row);
        ui.netRows.append(row.tr);
      }
      fillRow(row, n, state, total);
    }
    for (const [id, row] of rows) {
      if (!seen.has(id)) {
        row.tr.remove();
        rows.delete(id);
      }
    }
  }

  function fillRow(row, n, state, total) {
    const c = colorFor(String(n.id));
    const enabled = n.enabled === true;
    const live = state === 'connected' && n.active === true && enabled;
    const name = String(n.name || '');
    const kind = String(n.kind || '');

    setAttr(row.tr, 'data-enabled', String(enabled));
    if (row.color !== c) {
      row.color = c;
      row.swatch.className = 'swatch c' + c;
      row.fill.className = 'bar-fill c' + c;
    }
    if (row.kindShown !== kind) {
      row.kindShown = kind;
      row.iconBox.replaceChildren(svgIcon(KIND_ICONS[kind] || KIND_ICONS.ethernet, 'icon kind-icon'));
    }
    setText(row.name, name);
    const label = kind ? t('kind_' + kind) : '';
    setText(row.kind, label && name.toLowerCase().includes(label.toLowerCase()) ? '' : label);
    setText(row.ip, n.ip ? String(n.ip) : '');

    if (!enabled) setTag(row.tag, 'netOff', 'off');
    else if (state === 'connected' && n.active && !n.alive) setTag(row.tag, 'netDown', 'down');
    else show(row.tag, false);

    if (live) {
      const rx = num(n.rxBps);
      const share = total > 0 ? Math.round((rx / total) * 100) : 0;
      row.fill.style.inlineSize = share + '%';
      setText(row.pct, share + '%');
      setText(row.down, fmt(mbit(rx)));
      setText(row.up, fmt(mbit(n.txBps)));
      setText(row.rtt, num(n.rttMs) > 0 ? String(Math.round(num(n.rttMs))) : DASH);
      setText(row.loss, Math.round(num(n.loss) * 100) + '%');
      setText(row.mtu, num(n.mtu) > 0 ? t('netMtu', { n: Math.round(num(n.mtu)) }) : '');
    } else {
      row.fill.style.inlineSize = '0%';
      setText(row.pct, '');
      setText(row.down, DASH);
      setText(row.up, DASH);
      setText(row.rtt, DASH);
      setText(row.loss, DASH);
      setText(row.mtu, '');
    }

    if (!isBusy(row.sw)) setAttr(row.sw, 'aria-checked', String(enabled));
    setAttr(row.sw, 'aria-label', t('useNet', { name }));
  }

  function setTag(tag, key, kind) {
    setKey(tag, key);
    setAttr(tag, 'data-kind', kind);
    show(tag, true);
  }

  function renderSettings(st) {
    if (!page.busy.has('mode')) {
      const known = MODES.includes(st.mode);
      for (const card of ui.modeCards) {
        const on = card.dataset.mode === st.mode;
        setAttr(card, 'aria-checked', String(on));
        // With an unknown mode nothing is checked; the first card keeps the tab stop.
        setAttr(card, 'tabindex', on || (!known && card === ui.modeCards[0]) ? '0' : '-1');
      }
    }
    if (!isBusy(ui.autoSwitch)) setAttr(ui.autoSwitch, 'aria-checked', String(st.autoConnect === true));
    setText(ui.factDevice, st.device ? String(st.device) : DASH);
    setText(ui.factServer, st.server ? String(st.server) : DASH);
  }

  // ---------------------------------------------------------------------
  // The chart

  function drawArea(st) {
    for (const n of netsOf(st)) colorFor(String(n.id));
    const ids = [];
    const seen = new Set();
    for (const sample of page.history) {
      for (const id of sample.keys()) {
        if (!seen.has(id)) {
          seen.add(id);
          ids.push(id);
        }
      }
    }
    for (const id of ids) colorFor(id);
    ids.sort((a, b) => page.colorOf.get(a) - page.colorOf.get(b));

    const pad = HISTORY_LEN - page.history.length;
    const slots = [];
    for (let i = 0; i < HISTORY_LEN; i++) slots.push(i < pad ? null : page.history[i - pad]);
    const totals = slots.map((s) => {
      let sum = 0;
      if (s) for (const v of s.values()) sum += v;
      return sum;
    });
    const peak = Math.max(0, ...totals);
    const max = niceMax(peak);
    const x = (i) => ((i * PLOT.w) / (HISTORY_LEN - 1)).toFixed(1);
    const y = (v) => (PLOT.h - (v / max) * (PLOT.h - PLOT.head)).toFixed(1);

    // Grid: the base, half the maximum and the maximum.
    const gridYs = [PLOT.base.toFixed(1), y(max / 2), y(max)];
    const lines = gridYs.map((gy) => {
      const line = document.createElementNS(SVG_NS, 'line');
      line.setAttribute('x1', '0');
      line.setAttribute('x2', String(PLOT.w));
      line.setAttribute('y1', gy);
      line.setAttribute('y2', gy);
      return line;
    });
    ui.plotGrid.replaceChildren(...lines);

    // Bands, stacked from the bottom in colour order.
    const base = new Array(HISTORY_LEN).fill(0);
    const bands = [];
    for (const id of ids) {
      const top = base.map((b, i) => b + ((slots[i] && slots[i].get(id)) || 0));
      let d = '';
      for (let i = 0; i < HISTORY_LEN; i++) d += (i ? 'L' : 'M') + x(i) + ' ' + y(top[i]);
      for (let i = HISTORY_LEN - 1; i >= 0; i--) d += 'L' + x(i) + ' ' + y(base[i]);
      const path = document.createElementNS(SVG_NS, 'path');
      path.setAttribute('d', d + 'Z');
      path.setAttribute('class', 'band c' + page.colorOf.get(id));
      path.dataset.id = id;
      bands.push(path);
      for (let i = 0; i < HISTORY_LEN; i++) base[i] = top[i];
    }
    ui.plotBands.replaceChildren(...bands);

    setText(ui.chartScale, fmtScale(max) + ' ' + t('mbps'));
    if (peak > 0) setKey(ui.chartDesc, 'chartDesc', { now: fmt(totals[HISTORY_LEN - 1]), max: fmt(peak) });
    else setKey(ui.chartDesc, 'chartIdle');

    // Legend: the status's networks that have a band, in the status's order.
    const entries = netsOf(st).filter((n) => seen.has(String(n.id)));
    const sig = entries.map((n) => n.id + '\u0000' + page.colorOf.get(String(n.id)) + '\u0000' + n.name).join('\u0001');
    if (ui.legend.dataset.sig !== sig) {
      ui.legend.dataset.sig = sig;
      ui.legend.replaceChildren(
        ...entries.map((n) => {
          const li = el('li', 'legend-item');
          const sw = el('span', 'swatch c' + page.colorOf.get(String(n.id)));
          sw.setAttribute('aria-hidden', 'true');
          li.append(sw, el('span', 'legend-name', String(n.name || '')));
          return li;
        }),
      );
    }
  }

  // ---------------------------------------------------------------------
  // Language and theme

  function setLang(lang, store) {
    page.lang = lang === 'en' ? 'en' : 'ar';
    root.lang = page.lang;
    root.dir = page.lang === 'ar' ? 'rtl' : 'ltr';
    for (const e of document.querySelectorAll('[data-i18n]')) {
      delete e.dataset.sig;
      e.textContent = t(e.dataset.i18n);
    }
    for (const e of document.querySelectorAll('[data-i18n-label]')) e.setAttribute('aria-label', t(e.dataset.i18nLabel));
    ui.langBtn.textContent = page.lang === 'ar' ? 'English' : 'العربية';
    ui.langBtn.lang = page.lang === 'ar' ? 'en' : 'ar';
    if (store) writeStore('lang', page.lang);
    reapply();
  }

  function preferredTheme() {
    const stored = readStore('theme');
    if (stored) return stored;
    return window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  }

  function setTheme(theme, store) {
    const dark = theme === 'dark';
    root.dataset.theme = dark ? 'dark' : 'light';
    ui.themeBtn.setAttribute('aria-pressed', String(dark));
    ui.themeBtn.setAttribute('aria-label', t('themeDark'));
    if (store) writeStore('theme', root.dataset.theme);
  }

  // ---------------------------------------------------------------------
  // Controls

  function toggleNetwork(id, sw) {
    const on = sw.getAttribute('aria-checked') !== 'true';
    sw.setAttribute('aria-checked', String(on));
    run(sw, 'network', { id, enabled: on ? '1' : '0' }).catch(() => {
      sw.setAttribute('aria-checked', String(!on));
    });
  }

  function toggleAutoConnect() {
    const sw = ui.autoSwitch;
    const on = sw.getAttribute('aria-checked') !== 'true';
    sw.setAttribute('aria-checked', String(on));
    run(sw, 'autoconnect', { on: on ? '1' : '0' }).catch(() => {
      sw.setAttribute('aria-checked', String(!on));
    });
  }

  function chooseMode(card) {
    for (const c of ui.modeCards) {
      c.setAttribute('aria-checked', String(c === card));
      c.setAttribute('tabindex', c === card ? '0' : '-1');
    }
    card.focus();
    run(null, 'mode', { m: card.dataset.mode }).catch(() => {});
  }

  function onModeKey(e) {
    const cards = ui.modeCards;
    const i = cards.indexOf(e.currentTarget);
    const rtl = root.dir === 'rtl';
    let j;
    switch (e.key) {
      case 'ArrowDown':
        j = i + 1;
        break;
      case 'ArrowUp':
        j = i - 1;
        break;
      case 'ArrowRight':
        j = rtl ? i - 1 : i + 1;
        break;
      case 'ArrowLeft':
        j = rtl ? i + 1 : i - 1;
        break;
      case 'Home':
        j = 0;
        break;
      case 'End':
        j = cards.length - 1;
        break;
      default:
        return;
    }
    e.preventDefault();
    chooseMode(cards[(j + cards.length) % cards.length]);
  }

  function wireLinkForm(form, area, errLine, okLine) {
    const btn = form.querySelector('button[type="submit"]');
    let okTimer = 0;
    const showError = (text, key) => {
      if (key) errLine.dataset.i18n = key;
      else delete errLine.dataset.i18n;
      errLine.textContent = text;
      errLine.hidden = false;
      area.setAttribute('aria-invalid', 'true');
      area.focus();
    };
    const hideError = () => {
      errLine.hidden = true;
      area.removeAttribute('aria-invalid');
    };
    area.addEventListener('input', hideError);
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const link = area.value.trim();
      okLine.hidden = true;
      if (!link) return showError(t('linkEmpty'), 'linkEmpty');
      if (!link.toLowerCase().startsWith(LINK_PREFIX)) return showError(t('linkBad'), 'linkBad');
      hideError();
      let answer;
      try {
        answer = await run(btn, 'import', null, link);
      } catch (err) {
        // The service takes a device link only from an administrator.
        if (err && err.status === 403 && err.fromApi) return showError(t('importNeedsAdmin'), 'importNeedsAdmin');
        return showError(err && err.message ? err.message : String(err));
      }
      if (answer === undefined) return;
      area.value = '';
      okLine.hidden = false;
      clearTimeout(okTimer);
      okTimer = setTimeout(() => {
        okLine.hidden = true;
      }, SAVED_SHOW_MS);
    });
  }

  function wire() {
    const q = (sel) => Array.from(document.querySelectorAll(sel));
    ui = {
      state: byId('state'),
      stateText: byId('state-text'),
      topDisconnect: byId('top-disconnect'),
      notice: byId('notice'),
      noticeTitle: byId('notice-title'),
      noticeBody: byId('notice-body'),
      onboard: byId('onboard'),
      hero: byId('hero'),
      heroIdle: byId('hero-idle'),
      heroLead: byId('hero-lead'),
      idleH: byId('idle-h'),
      idleP: byId('idle-p'),
      heroBtn: byId('hero-btn'),
      heroBtnText: byId('hero-btn-text'),
      downNum: byId('down-num'),
      upNum: byId('up-num'),
      chartScale: byId('chart-scale'),
      plotGrid: byId('plot-grid'),
      plotBands: byId('plot-bands'),
      chartDesc: byId('chart-desc'),
      legend: byId('legend'),
      nets: byId('nets'),
      netTableWrap: byId('net-table-wrap'),
      netRows: byId('net-rows'),
      noNets: byId('no-nets'),
      settings: byId('settings'),
      modeCards: q('.mode-card'),
      autoSwitch: byId('auto-switch'),
      factDevice: byId('fact-device'),
      factServer: byId('fact-server'),
      version: byId('version'),
      tunnel: byId('tunnel'),
      uptime: byId('uptime'),
      themeBtn: byId('theme-btn'),
      langBtn: byId('lang-btn'),
    };

    for (const btn of [ui.topDisconnect, ui.heroBtn]) {
      btn.addEventListener('click', () => {
        run(btn, btn.dataset.action).catch(() => {});
      });
    }
    for (const card of ui.modeCards) {
      card.addEventListener('click', () => chooseMode(card));
      card.addEventListener('keydown', onModeKey);
    }
    ui.autoSwitch.addEventListener('click', toggleAutoConnect);
    wireLinkForm(byId('onboard-form'), byId('onboard-link'), byId('onboard-err'), byId('onboard-ok'));
    wireLinkForm(byId('device-form'), byId('device-link'), byId('device-err'), byId('device-ok'));
    ui.themeBtn.addEventListener('click', () => setTheme(root.dataset.theme === 'dark' ? 'light' : 'dark', true));
    ui.langBtn.addEventListener('click', () => {
      const next = page.lang === 'ar' ? 'en' : 'ar';
      setLang(next, true);
      if (!page.offline) send('lang', { l: next }).catch(() => {});
    });
  }

  // ---------------------------------------------------------------------
  // Demo mode: simulated status and actions, nothing is sent

  const DEMO_NETS = [
    { id: 'wifi-1', name: 'Wi-Fi', description: 'Intel Wi-Fi 6 AX201', kind: 'wifi', ip: '192.168.200.28', rate: 2.3e6, rtt: 86, mtu: 1496 },
    { id: 'usb-1', name: 'Galaxy S24 (USB)', description: 'SAMSUNG Mobile USB Remote NDIS', kind: 'usb', ip: '10.163.76.81', rate: 1.2e6, rtt: 104, mtu: 1420 },
    { id: 'eth-1', name: 'Ethernet', description: 'Realtek PCIe GbE', kind: 'ethernet', ip: '192.168.1.20', rate: 0.6e6, rtt: 71, mtu: 1492 },
  ];
  const DEMO_STATES = ['connected', 'connecting', 'reconnecting', 'disconnected', 'nolink', 'offline'];

  function makeDemo(value) {
    const start = performance.now();
    const sim = {
      state: value === 'nolink' ? 'disconnected' : value,
      configured: value !== 'nolink',
      offline: value === 'offline',
      mode: 'auto',
      autoConnect: true,
      lang: '',
      off: new Set(),
    };

    function status(at) {
      if (sim.offline) throw new Error('offline');
      const t = ((at === undefined ? performance.now() : at) - start) / 1000;
      const connected = sim.state === 'connected';
      let rx = 0;
      let tx = 0;
      const networks = DEMO_NETS.map((d, i) => {
        const on = !sim.off.has(d.id);
        const live = connected && on;
        const down = live ? d.rate * (0.75 + 0.25 * Math.sin(t / (3 + i) + 1.7 * i)) : 0;
        rx += down;
        tx += 0.08 * down;
        return {
          id: d.id,
          name: d.name,
          description: d.description,
          kind: d.kind,
          ip: d.ip,
          enabled: on,
          active: live,
          alive: live,
          rxBps: down,
          txBps: 0.08 * down,
          rxBytes: 0,
          txBytes: 0,
          rttMs: live ? d.rtt + 6 * Math.sin(t + i) : 0,
          loss: i === 1 ? 0.004 : 0,
          capacityBps: 0,
          mtu: live ? d.mtu : 0,
        };
      });
      const st = {
        version: '0.1.0',
        configured: sim.configured,
        device: 'demo-laptop',
        server: 'bond.example.net:4433',
        state: sim.state,
        mode: sim.mode,
        autoConnect: sim.autoConnect,
        connectedSec: connected ? 3725 + t : 0,
        rxBps: rx,
        txBps: tx,
        rxBytes: 0,
        txBytes: 0,
        networks,
      };
      if (sim.state === 'connecting') st.error = 'no answer from the server (check the address, UDP ports and the server key)';
      if (sim.lang) st.lang = sim.lang;
      if (connected) st.address = '10.77.0.2/16';
      return st;
    }

    function act(path, query, body) {
      const q = query || {};
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          if (sim.offline) return reject(new Error('offline'));
          switch (path) {
            case 'connect':
              sim.state = 'connected';
              break;
            case 'disconnect':
              sim.state = 'disconnected';
              break;
            case 'mode':
              sim.mode = q.m === 'bond' || q.m === 'failover' ? q.m : 'auto';
              break;
            case 'autoconnect':
              sim.autoConnect = q.on === '1';
              break;
            case 'lang':
              sim.lang = q.l === 'ar' || q.l === 'en' ? q.l : sim.lang;
              break;
            case 'network':
              if (q.enabled === '1') sim.off.delete(q.id);
              else sim.off.add(q.id);
              break;
            case 'import':
              if (!String(body || '').startsWith(LINK_PREFIX)) return reject(new Error('not a kestrune:// link'));
              sim.configured = true;
              sim.state = 'connected';
              break;
            default:
              return reject(new Error('HTTP 404'));
          }
          resolve(status());
        }, DEMO_DELAY_MS);
      });
    }

    // A full chart at the first paint: one sample for each of the last 60 seconds.
    function backfill() {
      const now = performance.now();
      for (let k = HISTORY_LEN; k >= 1; k--) {
        let st = null;
        try {
          st = status(now - k * 1000);
        } catch {
          st = null;
        }
        pushHistory(st);
      }
    }

    return { status, act, backfill };
  }

  function demoValue() {
    const params = new URLSearchParams(window.location.search);
    if (window.location.protocol !== 'file:' && !params.has('demo')) return '';
    const v = params.get('demo') || '';
    return DEMO_STATES.includes(v) ? v : 'connected';
  }

  // ---------------------------------------------------------------------
  // Start

  function start() {
    wire();
    setTheme(preferredTheme(), false);
    const stored = readStore('lang');
    setLang(stored === 'en' ? 'en' : 'ar', false);

    const demo = demoValue();
    if (demo) {
      page.demo = makeDemo(demo);
      page.demo.backfill();
    }

    tick().then((st) => {
      if (st && st.lang && !readStore('lang')) setLang(String(st.lang), true);
    });
    setInterval(tick, POLL_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
