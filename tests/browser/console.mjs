// The operator console in headless Chromium (Debian's /usr/bin/chromium, driven by
// playwright-core). Run by tests/console/console_test.cpp, which starts the service and the
// imports and passes them in the environment:
//   CONSOLE_URL   the service's base URL          API_TOKEN   the token the page must ask for
//   BIG_ID        a large import, running         SECOND_ID   another running import, to cancel
//   DONE_ID       a finished import with rejected rows, whose error file is ERRORS_FILE
//   SCREENSHOT    where the page's picture goes
// Prints what it checked; exits 1 at the first failed check.
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";

const env = (k) => {
  const v = process.env[k];
  if (!v) { console.error("missing " + k); process.exit(2); }
  return v;
};
const url = env("CONSOLE_URL"), token = env("API_TOKEN");
const big = env("BIG_ID"), second = env("SECOND_ID"), done = env("DONE_ID");

function check(ok, what) {
  if (!ok) throw new Error("FAILED: " + what);
  console.log("ok: " + what);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
let failed = false;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(120000);
  await page.goto(url + "/console");

  // API_TOKEN is set: the page asks for it, keeps it for the tab and sends it from then on.
  await page.getByLabel("API token").fill(token);
  await page.getByRole("button", { name: "Use token" }).click();
  const row = (id) => page.locator('tr.import[data-import-id="' + id + '"]');
  await row(big).waitFor();
  check(await page.evaluate(() => sessionStorage.getItem("importer-token")) === token,
        "the token is kept in sessionStorage");

  // Accessibility conventions.
  check(await page.locator("table#imports thead tr th").count() === 9, "the table has a header row");
  const buttons = await page.locator("tr.import button").allInnerTexts();
  check(buttons.length > 0 && buttons.every((t) => t.trim().length > 0), "every action button has visible text");
  check(await row(big).locator("progress").count() === 1, "a row's progress bar is a <progress> element");

  // The large import's bar advances and shows an estimate of the time left.
  const bar = row(big).locator("progress");
  await page.waitForFunction((id) => {
    const tr = document.querySelector('tr.import[data-import-id="' + id + '"]');
    return tr && tr.querySelector("progress").hasAttribute("value") && /^ETA /.test(tr.querySelector(".eta").textContent);
  }, big);
  const first = Number(await bar.getAttribute("value"));
  const eta = await row(big).locator(".eta").innerText();
  check(/^ETA \d/.test(eta), "the large import shows its ETA (" + eta + ")");
  await page.waitForFunction(([id, v]) => {
    const p = document.querySelector('tr.import[data-import-id="' + id + '"] progress');
    return p.hasAttribute("value") && Number(p.value) > v;
  }, [big, first]);
  const later = Number(await bar.getAttribute("value"));
  check(later > first, "the large import's bar advances (" + first + " % -> " + later + " %)");
  check(await row(big).locator("svg.spark polyline").count() === 1, "the rate has its sparkline");

  const bottom = await page.evaluate(() => document.querySelector(".wrap").getBoundingClientRect().bottom);
  await page.screenshot({ path: env("SCREENSHOT"), clip: { x: 0, y: 0, width: 1280, height: Math.min(800, Math.ceil(bottom) + 16) } });

  // Cancel the second import from the page; its status becomes cancelled.
  await row(second).getByRole("button", { name: "Cancel" }).click();
  await page.locator("#notice").filter({ hasText: "Import " + second + ": stopped" }).waitFor();
  await page.waitForFunction((id) => document.querySelector('tr.import[data-import-id="' + id + '"]').dataset.status === "cancelled", second);
  check(true, "the second import is cancelled from the page");

  // Errors by reason of the finished import, against its error file.
  await row(done).getByRole("button", { name: "Errors by reason" }).click();
  const box = page.locator('tr.reasons[data-reasons-for="' + done + '"]');
  await box.waitFor();
  const shown = {};
  for (const tr of await box.locator("tbody tr").all())
    shown[await tr.locator(".reason").innerText()] = Number(await tr.locator(".count").innerText());
  const fromFile = {};
  const lines = readFileSync(env("ERRORS_FILE"), "utf8").split("\n").slice(1).filter((l) => l);
  for (const l of lines) { const r = l.slice(l.lastIndexOf(",") + 1); fromFile[r] = (fromFile[r] || 0) + 1; }
  check(Object.keys(fromFile).length >= 2 && JSON.stringify(Object.entries(shown).sort()) === JSON.stringify(Object.entries(fromFile).sort()),
        "errors by reason match the error file " + JSON.stringify(shown));

  // A narrow screen: no sideways scrolling, the actions still reachable.
  await page.setViewportSize({ width: 380, height: 800 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 1, "nothing is wider than a narrow screen (" + overflow + " px over)");
  check(await row(big).getByRole("button", { name: "Cancel" }).isVisible(), "the actions stay visible on a narrow screen");
} catch (e) {
  failed = true;
  console.error(e.message || e);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
