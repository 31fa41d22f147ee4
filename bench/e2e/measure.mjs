// What the end-to-end benchmarks share: timed loops of requests in flight with their latency
// and CPU figures, and a table printer.
import fs from 'node:fs';

// The calling thread's own CPU time in nanoseconds.
const threadCpuNs = () => Number(fs.readFileSync('/proc/thread-self/schedstat', 'latin1').split(' ')[0]);

// User plus system CPU in nanoseconds of the process's threads whose names start with "pelgo".
const TICK_NS = 1e9 / 100;  // USER_HZ
function coreThreadsCpuNs() {
  let total = 0;
  for (const tid of fs.readdirSync('/proc/self/task')) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/self/task/${tid}/stat`, 'latin1');
    } catch {
      continue;  // ended meanwhile
    }
    const close = stat.lastIndexOf(')');
    if (!stat.slice(stat.indexOf('(') + 1, close).startsWith('pelgo')) continue;
    const fields = stat.slice(close + 2).split(' ');
    total += (Number(fields[11]) + Number(fields[12])) * TICK_NS;
  }
  return total;
}

// User plus system CPU in nanoseconds of another process (every thread), for a server.
export function processCpuNs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * TICK_NS;
}

// Runs `inFlight` loops of `op(i)` for the given time; returns the measurements.
export async function measure(op, inFlight, seconds) {
  const latencies = [];
  let ops = 0;
  let stop = false;
  const worker = async (w) => {
    let i = w;
    while (!stop) {
      const t0 = process.hrtime.bigint();
      await op(i);
      latencies.push(Number(process.hrtime.bigint() - t0));
      ops += 1;
      i += inFlight;
    }
  };
  const cpu0 = process.cpuUsage();
  const thread0 = threadCpuNs();
  const core0 = coreThreadsCpuNs();
  const start = process.hrtime.bigint();
  const timer = setTimeout(() => {
    stop = true;
  }, seconds * 1000);
  await Promise.all(Array.from({ length: inFlight }, (_, w) => worker(w)));
  clearTimeout(timer);
  const elapsedNs = Number(process.hrtime.bigint() - start);
  const thread = threadCpuNs() - thread0;
  const core = coreThreadsCpuNs() - core0;
  const cpu = process.cpuUsage(cpu0);
  latencies.sort((a, b) => a - b);
  const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor((p / 100) * latencies.length))];
  return {
    ops,
    throughput: ops / (elapsedNs / 1e9),
    p50: pct(50) / 1000,
    p99: pct(99) / 1000,
    threadCpuPerOp: thread / 1000 / ops,
    processCpuPerOp: (cpu.user + cpu.system) / ops,
    nativeCpuPerOp: (cpu.user + cpu.system - thread / 1000) / ops,
    coreCpuPerOp: core / 1000 / ops,
  };
}

// Prints a Markdown table; the first `leftColumns` columns are text (left-aligned), the rest numbers.
export function printTable(header, body, leftColumns) {
  const widths = header.map((h, i) => Math.max(h.length, ...body.map((b) => b[i].length)));
  const line = (cells) =>
    `| ${cells.map((c, i) => (i < leftColumns ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join(' | ')} |`;
  console.log(line(header));
  console.log(`|${widths.map((w, i) => (i < leftColumns ? `:${'-'.repeat(w + 1)}` : `${'-'.repeat(w + 1)}:`)).join('|')}|`);
  for (const b of body) console.log(line(b));
}
