// The program's own status page: what the gateway reports, refreshed every two seconds.
import { invoke, listen, THEME_CHANGED } from './bridge.js';

const list = document.getElementById('status');

function show(rows) {
  list.replaceChildren();
  for (const [name, value] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = value;
    list.append(dt, dd);
  }
}

async function refresh() {
  try {
    const s = await invoke('get_status');
    show([
      ['Gateway', s.running ? 'running' : 'stopped'],
      ['Address', s.proxy_addr ?? ''],
      ['Requests', String(s.request_count ?? 0)],
      ['Providers', String(s.provider_count ?? 0)],
      ['Models', String(s.model_count ?? 0)],
    ]);
  } catch (error) {
    show([['Gateway', String(error)]]);
  }
}

listen(THEME_CHANGED, ({ payload }) => {
  const root = document.documentElement;
  root.classList.remove('dark', 'light');
  root.classList.add(payload);
  root.setAttribute('data-theme', payload);
});

document.addEventListener('keydown', (e) => {
  if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'q') {
    e.preventDefault();
    invoke('exit_app').catch(() => {});
  }
});

refresh();
setInterval(refresh, 2000);
