// Reads one suite's result file and prints "P F S" on the last line, after one line for each
// skipped test with its reason, so that a skip is seen and never taken for a pass.
//   node count.mjs ctest RESULT.xml   (ctest --output-junit)
//   node count.mjs vitest RESULT.json (vitest --reporter=json)
import { readFileSync } from 'node:fs';

const [kind, file] = process.argv.slice(2);

function decode(text) {
  return text
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&#(\d+);/g, (_, code) => String.fromCodePoint(Number(code)))
    .replace(/&amp;/g, '&');
}

// GoogleTest writes "file:line: Skipped", then the reason, then "[  SKIPPED ] Name".
function gtestSkipReason(output) {
  const match = /: Skipped\n([\s\S]*?)\n?\[  SKIPPED \]/.exec(output);
  return match && match[1].trim() ? match[1].trim().replace(/\n/g, ' / ') : 'no reason given';
}

function countCtest(xml) {
  let passed = 0, failed = 0, skipped = 0;
  for (const [, attributes, body] of xml.matchAll(/<testcase\b([^>]*?)(?:\/>|>([\s\S]*?)<\/testcase>)/g)) {
    const name = decode(/\bname="([^"]*)"/.exec(attributes)?.[1] ?? '?');
    const status = /\bstatus="([^"]*)"/.exec(attributes)?.[1] ?? '';
    if (status === 'run') passed++;
    else if (status === 'notrun' || status === 'disabled') {
      skipped++;
      const output = decode(/<system-out>([\s\S]*?)<\/system-out>/.exec(body ?? '')?.[1] ?? '');
      const reason = status === 'disabled' ? 'disabled' : gtestSkipReason(output);
      console.log(`skipped: ${name}: ${reason}`);
    } else failed++;
  }
  // No test case at all is no result.
  if (passed + failed + skipped === 0) failed = 1;
  return [passed, failed, skipped];
}

function countVitest(report) {
  let skipped = 0;
  for (const suite of report.testResults ?? []) {
    for (const test of suite.assertionResults ?? []) {
      if (test.status === 'pending' || test.status === 'skipped' || test.status === 'todo') {
        skipped++;
        console.log(`skipped: ${test.fullName ?? test.title}: ${test.status}`);
      }
    }
  }
  // A run that did not succeed without naming a failed test (a file that cannot load) is one failure.
  const failed = report.numFailedTests + (report.success || report.numFailedTests ? 0 : 1);
  return [report.numPassedTests, failed, skipped];
}

let counts;
try {
  const text = readFileSync(file, 'utf8');
  counts = kind === 'ctest' ? countCtest(text) : countVitest(JSON.parse(text));
} catch (error) {
  console.log(`no result in ${file}: ${error.message}`);
  counts = [0, 1, 0];
}
console.log(counts.join(' '));
