// The recordings panel: the server's recording folder (GET /recordings),
// each file with its size, times, label and a download link, read every 5 s;
// and "Save the last minutes", which asks the server for a snapshot with the
// label typed beside it (POST /snapshot). The panel stays hidden when the
// server has no recording folder (its /status says).

import { element, withToken } from './dom';

interface Recording {
  name: string;
  size: number;
  start: number | null;
  end: number | null;
  label: string | null;
  complete: boolean;
}

function megabytes(bytes: number): string {
  return (bytes / 1e6).toFixed(bytes < 1e7 ? 2 : 0) + ' MB';
}

function time(seconds: number | null): string {
  return seconds === null ? '–' : new Date(seconds * 1000).toISOString().replace('T', ' ').slice(0, 19);
}

function showRecordings(recordings: Recording[]): void {
  const body = element<HTMLTableElement>('recordings').tBodies[0];
  body.replaceChildren();
  for (const r of recordings) {
    const row = body.insertRow();
    const link = document.createElement('a');
    link.href = withToken('/recordings/' + encodeURIComponent(r.name));
    link.download = r.name;
    link.textContent = r.name;
    row.insertCell().append(link);
    row.insertCell().textContent = megabytes(r.size);
    row.insertCell().textContent = time(r.start) + ' – ' + time(r.end);
    row.insertCell().textContent = (r.label ?? '') + (r.complete ? '' : ' (being written)');
  }
}

async function refresh(): Promise<void> {
  try {
    // Only a server with a recording folder serves /recordings.
    const status = (await (await fetch(withToken('/status'), { cache: 'no-store' })).json()) as {
      server: { recordings?: boolean };
    };
    if (!status.server.recordings) return;
    const response = await fetch(withToken('/recordings'), { cache: 'no-store' });
    if (!response.ok) return;
    element<HTMLElement>('recordings-panel').hidden = false;
    showRecordings(((await response.json()) as { recordings: Recording[] }).recordings);
  } catch {
    // The server is restarting; the next round tries again.
  }
}

async function saveTheLastMinutes(): Promise<void> {
  const label = element<HTMLInputElement>('snapshot-label').value;
  const result = element<HTMLElement>('snapshot-result');
  try {
    const response = await fetch(withToken('/snapshot?label=' + encodeURIComponent(label)), { method: 'POST' });
    const answer = (await response.json()) as { file?: string; error?: string };
    result.textContent = answer.file ? 'saving ' + answer.file : 'refused: ' + (answer.error ?? response.status);
  } catch {
    result.textContent = 'the server keeps no ring of the last minutes';
  }
  await refresh();
}

export function startRecordings(): void {
  element<HTMLButtonElement>('snapshot').addEventListener('click', () => void saveTheLastMinutes());
  void refresh();
  setInterval(() => void refresh(), 5000);
}
