// The installer page in a real browser: sign in as a stand-in Emby user, see the release,
// follow "Download Halvo" and receive the APK's bytes; hostile release notes and a hostile
// sign-in destination are shown as text and run nothing. Writes a screenshot of the install
// page into the output folder.
//
//   node install_page.mjs <gateway URL> <APK path> <release notes> <output folder>
//
// Run by install_page.sh, which starts everything this needs. Each run gets a fresh profile
// (playwright makes a temporary user data folder for every launch). A gateway URL naming a host
// other than an address is mapped to loopback inside the browser, which still treats the page
// as the plain http site of that name (not a secure context, unlike localhost).
import { createHash } from "node:crypto";
import { readFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [gateway, apkPath, notes, outDir] = process.argv.slice(2);
mkdirSync(outDir, { recursive: true });

const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures.push(what);
};
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

const host = new URL(gateway).hostname;
const hostRules = /^[0-9.]+$|^\[/.test(host) ? [] : [`--host-resolver-rules=MAP ${host} 127.0.0.1`];
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: [
    ...hostRules,
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
  headless: true,
});

try {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 900, height: 1100 } });
  const page = await context.newPage();
  const dialogs = [];
  page.on("dialog", async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  const consoleErrors = [];
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });

  // Signed out: the sign-in page.
  await page.goto(`${gateway}/install`);
  check((await page.title()) === "Sign in", "signed out, /install shows the sign-in page");
  check((await page.locator('input[name="adminToken"]').count()) === 0, "the installer sign-in asks for no admin token");
  await page.screenshot({ path: join(outDir, "sign-in-page.png"), fullPage: true });

  // A wrong password is refused on the same page.
  await page.fill("#username", "alice");
  await page.fill("#password", "wrong");
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  check((await page.locator(".alert").textContent())?.trim() === "Sign-in failed.", "a wrong password is refused");

  // Signing in as a stand-in Emby user.
  await page.fill("#username", "alice");
  await page.fill("#password", "alice-password");
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  check(new URL(page.url()).pathname === "/install", "signing in lands on /install");
  check((await page.title()) === "Install Halvo", "signed in, the install page");
  const session = (await context.cookies(gateway)).find((c) => c.name === "halvo_installer");
  check(
    session !== undefined && session.httpOnly && session.sameSite === "Strict" && session.secure === (new URL(gateway).protocol === "https:"),
    `the browser keeps the session cookie, HttpOnly, SameSite=Strict, Secure only over https (${JSON.stringify(session && { httpOnly: session.httpOnly, sameSite: session.sameSite, secure: session.secure })})`,
  );
  await page.reload();
  check((await page.title()) === "Install Halvo", "still signed in after a reload");
  const button = page.locator("a.download");
  const label = (await button.textContent())?.trim() ?? "";
  check(/^Download Halvo \d+\.\d+\.\d+$/.test(label), `the download button names the release (${label})`);

  // The hostile notes are text, nothing else.
  const shownNotes = await page.locator(".notes").evaluate((el) => el.lastChild?.textContent ?? "");
  check(shownNotes === notes.trim(), "the release notes are shown exactly as written");
  check((await page.locator("script").count()) === 0, "no script element on the page");
  check((await page.locator(".notes img").count()) === 0, "no element made from the notes");

  await page.screenshot({ path: join(outDir, "install-page.png"), fullPage: true });

  // Following the button downloads the APK.
  const [download] = await Promise.all([page.waitForEvent("download"), button.click()]);
  const saved = join(outDir, download.suggestedFilename());
  await download.saveAs(saved);
  const want = readFileSync(apkPath);
  const got = readFileSync(saved);
  check(/^halvo-\d+\.\d+\.\d+\.apk$/.test(download.suggestedFilename()), `the file is named ${download.suggestedFilename()}`);
  check(got.length === want.length && sha256(got) === sha256(want), `the downloaded bytes are the published APK (${got.length} bytes)`);

  // A hostile destination on the console's sign-in page stays a value.
  const hostile = '/admin/"><script>alert("next")</script><img src=x onerror=alert(3)>';
  const fresh = await browser.newContext();
  const signIn = await fresh.newPage();
  signIn.on("dialog", async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  await signIn.goto(gateway + encodeURI(hostile).replaceAll("#", "%23"));
  check((await signIn.title()) === "Sign in", "a console path without a session shows the sign-in page");
  const next = await signIn.locator('input[name="next"]').inputValue();
  check(next === hostile, "the hostile destination is carried as the form's value, unchanged");
  check((await signIn.locator('input[name="adminToken"]').count()) === 1, "the console sign-in asks for the admin token");
  check((await signIn.locator("script, img").count()) === 0, "no element made from the destination");
  await signIn.screenshot({ path: join(outDir, "console-sign-in.png"), fullPage: true });

  check(dialogs.length === 0, `no script ran (dialogs: ${JSON.stringify(dialogs)})`);
  if (consoleErrors.length > 0) console.log(`browser console errors: ${JSON.stringify(consoleErrors)}`);
  await fresh.close();
  await context.close();
} finally {
  await browser.close();
}

console.log(`${failures.length === 0 ? "PASS" : "FAIL"}: screenshots in ${outDir}`);
process.exit(failures.length === 0 ? 0 : 1);
