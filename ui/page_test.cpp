// The page in a real browser engine: headless Chromium loads the page as the
// program ships it, with a stand-in for the host's functions that records
// every call, and runs the scenarios below. Each scenario reports its
// failed expectations; the results come back through the dumped document.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/util.h"
#include "tests/support/chromium.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/resources.h"

namespace qel {
namespace {

// Defined before the page's own script, as the real host does.
constexpr const char* kFakeBridge = R"JS(<script>
window.__calls = [];
['qelReady', 'qelNewPassword', 'qelDisconnect', 'qelSendChat', 'qelSendFiles',
 'qelCancelTransfer', 'qelOpenDownloads', 'qelShowFile', 'qelInstallUpdate',
 'qelStopUpdate', 'qelUnblock', 'qelCollapse'].forEach(function (n) {
  window[n] = function () { window.__calls.push([n].concat([].slice.call(arguments))); };
});
</script>)JS";

constexpr const char* kScenarios = R"JS(<script>
(async function () {
  const $ = (id) => document.getElementById(id);
  const U = (o) => window.qelUpdate(o);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const shown = (el) => !!el && el.getClientRects().length > 0;
  const calls = () => window.__calls.map((c) => JSON.stringify(c));
  const clearCalls = () => { window.__calls.length = 0; };
  const rowsText = () => [...document.querySelectorAll('#xfers .xfer')].map((r) =>
    r.querySelector('.name').textContent + '|' + r.querySelector('.meta').textContent);
  const sysLines = () => [...document.querySelectorAll('#log .sys')].map((e) => e.textContent);
  const toasts = () => [...document.querySelectorAll('.toast')].map((e) => e.textContent);

  let failures;
  const check = (cond, what) => { if (!cond) failures.push(what); };
  const eq = (got, want, what) => {
    const g = JSON.stringify(got), w = JSON.stringify(want);
    if (g !== w) failures.push(what + ': got ' + g + ', want ' + w);
  };
  const results = [];
  const scenario = async (name, fn) => {
    failures = [];
    try { await fn(); } catch (e) { failures.push('threw ' + e); }
    results.push({ name, failures });
  };

  if (document.readyState !== 'complete') {
    await new Promise((resolve) => window.addEventListener('load', resolve, { once: true }));
  }

  await scenario('ready is announced once at load', async () => {
    eq(calls(), ['["qelReady"]'], 'calls after load');
    eq($('id').textContent, '— — —', 'id placeholder');
    eq($('pass').textContent, '······', 'password placeholder');
    eq($('status').textContent, 'Sunucuya bağlanılıyor…', 'first status');
    eq($('dot').className, 'dot warn', 'first status dot');
    check(shown($('home')) && !shown($('panel')), 'start view shown');
    check(!shown($('upd')), 'update banner hidden');
  });

  await scenario('id grouping and password', async () => {
    const cases = [['123456789', '123 456 789'], ['1234567', '123 456 7'], ['123', '123'],
      ['1234', '123 4'], ['12a3-4 5', '123 45'], ['', '— — —'], ['abc', '— — —']];
    for (const [id, want] of cases) { U({ id }); eq($('id').textContent, want, 'id ' + id); }
    U({ pass: 'kalem42' });
    eq($('pass').textContent, 'kalem42', 'password');
    U({ pass: '' });
    eq($('pass').textContent, '', 'empty password shown as is');
    U({ status: { kind: 'ok', text: 'x' } });
    eq($('pass').textContent, '', 'absent members change nothing');
  });

  await scenario('status dot and version', async () => {
    const cases = [['ok', 'dot ok'], ['warn', 'dot warn'], ['err', 'dot err'], ['odd', 'dot']];
    for (const [kind, cls] of cases) {
      U({ status: { kind, text: 'durum ' + kind } });
      eq($('dot').className, cls, 'dot for ' + kind);
      eq($('status').textContent, 'durum ' + kind, 'text for ' + kind);
    }
    U({ version: '1.5.9-lite' });
    eq($('ver').textContent, 'v1.5.9-lite', 'version');
  });

  await scenario('new password and copy without grouping spaces', async () => {
    clearCalls();
    $('newPass').click();
    eq(calls(), ['["qelNewPassword"]'], 'new password');
    U({ id: '123456789', pass: 'elma 07' });
    const copied = [];
    const real = document.execCommand;
    document.execCommand = (cmd) => {
      copied.push(cmd + ':' + document.activeElement.value.substring(
        document.activeElement.selectionStart, document.activeElement.selectionEnd));
      return true;
    };
    $('copyId').focus();
    $('copyId').click();
    eq(document.activeElement.id, 'copyId', 'the focus back on the button after copying');
    $('copyPass').click();
    eq(copied, ['copy:123456789', 'copy:elma07'], 'copied texts');
    eq(toasts().slice(-2), ['ID kopyalandı', 'Şifre kopyalandı'], 'toasts');
    const before = toasts().length;
    document.execCommand = () => { throw new Error('denied'); };
    $('copyId').click();
    eq(toasts().length, before, 'no toast when copying fails');
    document.execCommand = real;
    check(!document.querySelector('textarea'), 'temporary text area removed');
    await sleep(3000);
    eq(toasts(), [], 'toasts gone after 2.8 s');
  });

  await scenario('session start and end', async () => {
    U({ session: 'start', peer: 'Ayşe' });
    check(shown($('panel')) && !shown($('home')), 'panel shown');
    eq($('peer').textContent, 'Ayşe bağlı', 'head line');
    eq(sysLines(), ['Ayşe bağlandı.'], 'log');
    eq($('collapse').textContent, '▾', 'collapse glyph');
    U({ chat: { from: 'Ayşe', text: 'x', me: false } });
    U({ xfer: { id: 1, dir: 'in', name: 'a', size: 1, done: 0, state: 'active' } });
    U({ session: 'end', reason: 'bye' });
    check(shown($('home')) && !shown($('panel')), 'start view back');
    check(toasts().includes('Destek oturumu sona erdi.'), 'end toast');
    U({ session: 'start', peer: 'Mehmet' });
    eq(sysLines(), ['Mehmet bağlandı.'], 'log emptied for the next session');
    eq(document.querySelectorAll('#log .bubble').length, 0, 'no old bubbles');
    eq(rowsText(), [], 'transfer list emptied');
    U({ session: 'start', peer: '' });
    eq($('peer').textContent, 'Destek uzmanı bağlı', 'head line without a name');
  });

  await scenario('chat shows markup literally, own and viewer bubbles', async () => {
    U({ session: 'start', peer: 'V' });
    const text = '<b>kalın</b> & "tırnak" \'tek\'\n<img src=x onerror="window.__pwned=1">';
    U({ chat: { from: '<i>V</i>', text, me: false } });
    U({ chat: { from: 'Siz', text: 'tamam', me: true } });
    const bubbles = document.querySelectorAll('#log .bubble');
    eq(bubbles.length, 2, 'two bubbles');
    eq(bubbles[0].querySelector('.txt').textContent, text, 'viewer text intact');
    eq(bubbles[0].querySelector('.from').textContent, '<i>V</i>', 'sender intact');
    eq(bubbles[0].querySelectorAll('b, i, img').length, 0, 'no markup interpreted');
    check(bubbles[0].classList.contains('them') && bubbles[1].classList.contains('me'), 'sides');
    const r0 = bubbles[0].getBoundingClientRect(), r1 = bubbles[1].getBoundingClientRect();
    const log = $('log').getBoundingClientRect();
    check(r0.left - log.left < 20 && log.right - r1.right < 20, 'viewer left, own right');
    await sleep(10);
    check(!window.__pwned, 'no script ran');
  });

  await scenario('collapse, and viewer chat expands the panel', async () => {
    U({ session: 'start', peer: 'V' });
    clearCalls();
    $('collapse').click();
    eq(calls(), ['["qelCollapse",true]'], 'collapse call');
    eq([$('collapse').textContent, $('collapse').title], ['▴', 'Büyüt'], 'collapsed button');
    check(!shown($('log')) && !shown($('xfers')) && !shown(document.querySelector('.bottom')),
      'collapsed look');
    U({ block: { on: true, by: '' } });
    check(!shown($('lock')), 'no lock notice while collapsed');
    U({ chat: { from: 'Siz', text: 'ben', me: true } });
    eq(calls(), ['["qelCollapse",true]'], 'own message keeps it collapsed');
    U({ chat: { from: 'V', text: 'sen', me: false } });
    eq(calls(), ['["qelCollapse",true]', '["qelCollapse",false]'], 'viewer message expands');
    check(shown($('log')) && shown($('lock')), 'expanded look');
    eq([$('collapse').textContent, $('collapse').title], ['▾', 'Küçült'], 'expanded button');
    $('collapse').click();
    U({ session: 'start', peer: 'W' });
    check(shown($('log')), 'a new session starts expanded');
    eq($('collapse').textContent, '▾', 'and its button too');
    U({ block: { on: false, by: '' } });
  });

  await scenario('lock notice', async () => {
    U({ session: 'start', peer: 'V' });
    clearCalls();
    U({ block: { on: true, by: '' } });
    check(shown($('lock')), 'lock shown');
    eq($('watch').textContent, 'Ekranınız yönetiliyor', 'head while locked');
    $('unblock').click();
    eq(calls(), ['["qelUnblock"]'], 'take back');
    U({ block: { on: false, by: 'user' } });
    check(!shown($('lock')), 'lock hidden');
    eq($('watch').textContent, 'Ekranınız görüntüleniyor', 'head after');
    eq(sysLines().slice(-1), ['Klavye/fare kontrolünü geri aldınız.'], 'system line');
    U({ block: { on: true, by: '' } });
    U({ session: 'end', reason: '' });
    U({ session: 'start', peer: 'V' });
    check(!shown($('lock')), 'a session end hides the lock');
  });

  await scenario('transfer sizes', async () => {
    U({ session: 'start', peer: 'V' });
    const K = 1024;
    const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
      [10240, '10 KB'], [1048576, '1.0 MB'], [10 * K * K * K, '10 GB'],
      [2048 * K * K * K * K, '2048 TB']];
    cases.forEach(([n, want], i) => {
      U({ xfer: { id: 100 + i, dir: 'out', name: 'f' + i, size: n, done: n, state: 'active' } });
      eq(document.querySelector('#xfers .xfer .meta').textContent,
        '100% · ' + want + ' / ' + want, 'bytes ' + n);
    });
  });

  await scenario('transfer rows: progress, states, cancel and remove', async () => {
    U({ session: 'start', peer: 'V' });
    clearCalls();
    U({ xfer: { id: 7, dir: 'in', name: 'a.pdf', size: 2048, done: 1024, state: 'active', path: '/d/Temrik/a.pdf' } });
    U({ xfer: { id: 7, dir: 'out', name: 'b.txt', size: 0, done: 0, state: 'active' } });
    eq(rowsText(), ['b.txt|100% · 0 B / 0 B', 'a.pdf|50% · 1.0 KB / 2.0 KB'], 'newest on top, keys by direction');
    const row = (i) => document.querySelectorAll('#xfers .xfer')[i];
    eq(row(0).querySelector('.bar > div').style.width, '100%', 'empty file shows a full bar');
    eq(row(1).querySelector('.bar > div').style.width, '50%', 'half');
    eq([row(0).querySelector('.glyph').textContent, row(1).querySelector('.glyph').textContent], ['↑', '↓'], 'glyphs');
    row(1).querySelector('.cancel').click();
    eq(calls(), ['["qelCancelTransfer","in",7]'], 'cancel while active');
    U({ xfer: { id: 7, dir: 'in', name: 'a.pdf', size: 2048, done: 2048, state: 'done', path: '/d/Temrik/a.pdf' } });
    eq(rowsText().length, 2, 'same row updated');
    const meta = row(1).querySelector('.meta');
    eq(meta.textContent, 'Alındı — klasörde göster', 'received');
    check(meta.classList.contains('link'), 'shown as a link');
    clearCalls();
    meta.click();
    eq(calls(), ['["qelShowFile","/d/Temrik/a.pdf"]'], 'show file');
    eq(sysLines().filter((l) => l.startsWith('Dosya alındı')), ['Dosya alındı: a.pdf'], 'announced');
    U({ xfer: { id: 7, dir: 'in', name: 'a.pdf', size: 2048, done: 2048, state: 'done', path: '/d/Temrik/a.pdf' } });
    eq(sysLines().filter((l) => l.startsWith('Dosya alındı')).length, 1, 'announced once');
    clearCalls();
    row(1).querySelector('.cancel').click();
    eq(calls(), [], 'no cancel call once finished');
    eq(rowsText(), ['b.txt|100% · 0 B / 0 B'], 'finished row removed');
    U({ xfer: { id: 7, dir: 'in', name: 'a.pdf', size: 2048, done: 2048, state: 'done', path: '/d/Temrik/a.pdf' } });
    eq(rowsText()[0], 'a.pdf|Alındı — klasörde göster', 'a removed row comes back on top');
    const states = [
      [{ state: 'done', dir: 'out' }, 'Gönderildi', false, false],
      [{ state: 'done', dir: 'in' }, 'Alındı — klasörde göster', false, false],
      [{ state: 'cancelled', dir: 'in' }, 'İptal edildi', true, false],
      [{ state: 'error', dir: 'out', error: 'disk dolu' }, 'Hata: disk dolu', true, false],
      [{ state: 'error', dir: 'out' }, 'Hata: ', true, false],
      [{ state: 'weird', dir: 'out' }, '', false, false],
    ];
    states.forEach(([t, want, red, link], i) => {
      U({ xfer: Object.assign({ id: 50 + i, name: 'n' + i, size: 10, done: 5 }, t) });
      const r = row(0);
      eq(r.querySelector('.meta').textContent, want, 'meta for ' + JSON.stringify(t));
      eq(r.querySelector('.bar > div').classList.contains('bad'), red, 'red bar for ' + t.state);
      eq(r.querySelector('.meta').classList.contains('link'), link, 'link for ' + JSON.stringify(t));
    });
  });

  await scenario('chat form', async () => {
    U({ session: 'start', peer: 'V' });
    window.__stillHere = true;
    clearCalls();
    $('msg').value = '   ';
    $('chatForm').requestSubmit();
    eq(calls(), [], 'spaces send nothing');
    eq($('msg').value, '', 'cleared anyway');
    $('msg').value = '  merhaba  ';
    $('chatForm').requestSubmit();
    eq(calls(), ['["qelSendChat","merhaba"]'], 'trimmed text sent');
    eq($('msg').value, '', 'cleared');
    eq(document.querySelectorAll('#log .bubble').length, 0, 'the host echo puts it in the log, not the form');
    check(window.__stillHere, 'no reload');
    eq($('msg').placeholder, 'Mesaj yazın…', 'placeholder');
    eq($('msg').autocomplete, 'off', 'no autocompletion');
  });

  await scenario('panel buttons', async () => {
    U({ session: 'start', peer: 'V' });
    clearCalls();
    $('sendFiles').click();
    $('openDl').click();
    $('hangup').click();
    eq(calls(), ['["qelSendFiles"]', '["qelOpenDownloads"]', '["qelDisconnect"]'], 'calls');
    eq([...document.querySelectorAll('.tools button')].map((b) => b.textContent),
      ['📎 Dosya gönder', '📂 Gelenler', 'Bağlantıyı Kes'], 'labels');
    U({ session: 'end', reason: '' });
  });

  await scenario('update banner states', async () => {
    clearCalls();
    const txt = () => $('updText').textContent;
    const vis = () => ({ go: shown($('updGo')), stop: shown($('updStop')), close: shown($('updClose')), bar: shown($('updBar')) });
    U({ update: { version: '1.6.0', size: 1000 } });
    check(shown($('upd')), 'banner shown');
    eq(txt(), 'v1.6.0 indirilip yüklenecek, uygulama yeniden açılacak.', 'offer');
    eq(vis(), { go: true, stop: false, close: true, bar: false }, 'offer buttons');
    $('updGo').click();
    eq(calls(), ['["qelInstallUpdate"]'], 'install');
    check($('updGo').disabled, 'Güncelle disabled');
    eq(txt(), 'İndiriliyor…', 'starting');
    eq(vis(), { go: true, stop: false, close: false, bar: true }, 'starting buttons');
    U({ updating: { pct: 40, error: '' } });
    eq(txt(), 'v1.6.0 indiriliyor… %40', 'progress');
    eq($('updFill').style.width, '40%', 'bar');
    eq(vis(), { go: false, stop: true, close: false, bar: true }, 'running buttons');
    clearCalls();
    $('updStop').click();
    eq(calls(), ['["qelStopUpdate"]'], 'stop');
    U({ updating: { pct: 100, error: '' } });
    eq(txt(), 'Yükleniyor, uygulama yeniden açılıyor…', 'installing');
    eq(vis(), { go: false, stop: false, close: false, bar: true }, 'installing buttons');
    U({ updating: { pct: -1, error: 'Güncelleme durduruldu' } });
    eq(txt(), 'Güncelleme durduruldu', 'error text');
    eq(vis(), { go: true, stop: false, close: true, bar: false }, 'error buttons');
    check(!$('updGo').disabled, 'Güncelle enabled again');
    $('updClose').click();
    check(!shown($('upd')), 'closed');
    U({ updating: { pct: 5, error: '' } });
    check(shown($('upd')), 'progress shows the banner again');
  });

  const out = JSON.stringify(results);
  const pre = document.createElement('pre');
  pre.id = '__results';
  pre.textContent = btoa(unescape(encodeURIComponent(out)));
  document.body.appendChild(pre);
})();
</script>)JS";

// Reads the colours that the page's tokens give its regions, in whichever
// appearance the browser prefers.
constexpr const char* kColours = R"JS(<script>
(function () {
  const $ = (id) => document.getElementById(id);
  window.qelUpdate({ id: '123456789', pass: 'elma42', status: { kind: 'warn', text: 's' },
    update: { version: '1.6.0', size: 1 } });
  window.qelUpdate({ session: 'start', peer: 'V' });
  window.qelUpdate({ chat: { from: 'V', text: 'x', me: false } });
  window.qelUpdate({ chat: { from: 'Siz', text: 'y', me: true } });
  window.qelUpdate({ block: { on: true, by: '' } });
  // Each text's colour, the colour it stands on (the first ancestor with a
  // background), and its size and weight.
  const bgOf = (el) => {
    for (; el; el = el.parentElement) {
      const bg = getComputedStyle(el).backgroundColor;
      if (bg !== 'transparent' && !/, 0\)$/.test(bg)) return bg;
    }
    return 'rgb(255, 255, 255)';
  };
  const text = (el) => {
    const s = getComputedStyle(el);
    return { fg: s.color, bg: bgOf(el), px: parseFloat(s.fontSize), weight: Number(s.fontWeight) };
  };
  const q = (sel) => document.querySelector(sel);
  const out = {
    dark: matchMedia('(prefers-color-scheme: dark)').matches,
    body: getComputedStyle(document.body).backgroundColor,
    texts: {
      body: text(document.body),
      name: text(q('.brandname')),
      digits: text($('id')),
      label: text(q('.label')),
      updTitle: text(q('#upd .title')),
      updGo: text($('updGo')),
      lock: text(q('#lock span')),
      viewer: text(q('.bubble.them .txt')),
      own: text(q('.bubble.me .txt')),
      hangup: text($('hangup')),
    },
  };
  const pre = document.createElement('pre');
  pre.id = '__results';
  pre.textContent = btoa(unescape(encodeURIComponent(JSON.stringify(out))));
  document.body.appendChild(pre);
})();
</script>)JS";

// Builds the test document from the same pageHTML() that the host loads, adding only two script
// blocks: the recording functions at the front and the given test script at the back. It relies on
// the template having a plain "<head>" tag without attributes, and a "</body>".
std::string harness(const char* script) {
  std::string page = pageHTML();
  const auto head = page.find("<head>");
  // The 6 is the length of "<head>", so the recording functions become the first thing in the
  // head. Any later and a page script could call a host function, such as qelReady, before it
  // exists.
  page.insert(head + 6, kFakeBridge);
  // Searched after the first insertion, which shifts the positions behind it. The last "</body>"
  // is taken so that the test script is parsed after the page's elements and can look them up.
  const auto end = page.rfind("</body>");
  page.insert(end, script);
  return page;
}

// Runs a harness in Chromium and returns what its script left in
// <pre id="__results">.
nlohmann::json runInBrowser(const char* script, const std::vector<std::string>& args = {}) {
  test::TempDir dir;
  const std::string path = dir.file("page.html");
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
  // stream would stay open, and Chromium could then read a page that is cut short.
  std::ofstream(path) << harness(script);
  auto dom = test::chromiumDumpDom(path, 20000, 90, args);
  // ADD_FAILURE is used because the fatal gtest macros only work in functions that return void.
  // The nullptr becomes a JSON null, which has size 0 and is no object, so the first assertion in
  // either test stops there instead of reading results that do not exist.
  if (!dom) {
    ADD_FAILURE() << dom.error().message();
    return nullptr;
  }
  // The attribute as the browser writes it out, with double quotes. The dump also contains the
  // source of the test script, but that only has the id in single quotes, so this text matches the
  // finished element and not the code that creates it.
  const std::string open = "<pre id=\"__results\">";
  const auto at = dom->find(open);
  // Both test scripts append the element as their very last step, so a missing one means that the
  // script threw outside a scenario or was still running when the dump was taken. The start of the
  // dump is printed to help tell which.
  if (at == std::string::npos) {
    ADD_FAILURE() << "the script did not finish:\n" << dom->substr(0, 2000);
    return nullptr;
  }
  // Searching from the opening tag skips an earlier "</pre>", and base64 has no "<", so the first
  // hit closes the results. The opening tag is 20 characters long: with at = 500 and stop = 620
  // the text starts at 520 and is 620 - 500 - 20 = 100 characters long.
  const auto stop = dom->find("</pre>", at);
  auto raw = base64Decode(dom->substr(at + open.size(), stop - at - open.size()));
  if (!raw) {
    ADD_FAILURE() << "unreadable results";
    return nullptr;
  }
  // The decoded bytes are the UTF-8 JSON that the script produced, so the Turkish texts in a
  // failure message arrive unchanged. Text that is not JSON makes parse throw, which gtest reports
  // as a failure of the test.
  return nlohmann::json::parse(std::string(raw->begin(), raw->end()));
}

// A macro and not a function, because FAIL and GTEST_SKIP work by returning from the function they
// stand in: from a helper they would leave only the helper, and the test would carry on without a
// browser. In CI a missing browser is a failure, so the page tests cannot drop out unnoticed;
// elsewhere the test is skipped. The do/while (0) makes a use with its semicolon a single
// statement.
#define QEL_REQUIRE_CHROMIUM()                                 \
  do {                                                         \
    if (!test::haveChromium()) {                               \
      if (test::inCI()) FAIL() << "chromium is not installed"; \
      GTEST_SKIP() << "chromium is not installed";             \
    }                                                          \
  } while (0)

// One browser run covers all the scenarios, and each entry of the result holds a scenario's name
// and its list of failed expectations.
TEST(PageInBrowser, Scenarios) {
  QEL_REQUIRE_CHROMIUM();
  const auto results = runInBrowser(kScenarios);
  // The number of scenario calls in kScenarios, to be raised or lowered together with them.
  // Without it an empty result would pass, since the loop below would have nothing to check. It
  // also ends the test when runInBrowser returned null, whose size is 0.
  ASSERT_EQ(results.size(), 13u);
  for (const auto& r : results) {
    // Puts the scenario's name on the failure below. That one is an EXPECT, so the remaining
    // scenarios are still reported after one has failed.
    SCOPED_TRACE(r["name"].get<std::string>());
    EXPECT_TRUE(r["failures"].empty()) << r["failures"].dump(2);
  }
}

// "rgb(r, g, b)" or "rgba(r, g, b, a)" as the relative luminance of its
// colour; -1 when unreadable.
double luminance(const std::string& css) {
  double c[3];
  // sscanf returns how many numbers it stored. "rgba(0, 0, 0, 0.5)" stops the first pattern at the
  // "a" with 0 stored, and the second then reads 0, 0, 0 and leaves the alpha out. A name or
  // another colour notation matches neither pattern and gives -1. Numbers are read as doubles, so
  // fractional channels are accepted too.
  if (std::sscanf(css.c_str(), "rgb(%lf, %lf, %lf)", &c[0], &c[1], &c[2]) != 3 &&
      std::sscanf(css.c_str(), "rgba(%lf, %lf, %lf", &c[0], &c[1], &c[2]) != 3)
    return -1;
  // Undoes the sRGB transfer curve, since luminance is a sum of linear light and not of the stored
  // values. Channels up to 10 take the straight part (10 / 255 = 0.039), higher ones the power
  // curve. For example, 128 becomes 0.502 and then about 0.216, far less than half of full light.
  for (double& v : c) {
    v /= 255;
    v = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  }
  // The weights add up to 1, so black gives 0 and white 1, and the -1 for unreadable input cannot
  // be mistaken for a colour. Green counts most: rgb(0, 128, 0) gives 0.7152 * 0.216, about 0.154.
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}

// Every text of the window is readable against what it stands on, in the
// light and the dark look: 4.5:1, or 3:1 for large text (24 px, or 18.66 px
// bold).
TEST(PageInBrowser, TextsAreReadableLightAndDark) {
  QEL_REQUIRE_CHROMIUM();
  // The appearance is a setting of the browser, not of the page, so each look needs its own
  // launch. The same script measures both; only the second run passes an extra argument.
  const auto light = runInBrowser(kColours);
  const auto dark = runInBrowser(kColours, {"--blink-settings=preferredColorScheme=0"});
  // Must come before the lookups below: a run that failed returns null, and reading a member of a
  // const null value throws instead of giving a clear failure.
  ASSERT_TRUE(light.is_object() && dark.is_object());
  // Confirms from inside the page that each run had the appearance it was meant to have. If the
  // browser ignored the argument, the light look would be measured twice and the dark colours
  // would pass without being looked at.
  EXPECT_FALSE(light["dark"]);
  EXPECT_TRUE(dark["dark"]);
  EXPECT_NE(light["body"], dark["body"]) << "the dark look changes nothing";
  // Pointers avoid copying the results, and the address tells which look is being checked.
  for (const auto* look : {&light, &dark}) {
    const char* name = look == &light ? "light" : "dark";
    // The number of entries under "texts" in kColours; keep the two in step. A selector that no
    // longer matches does not show up here: getComputedStyle throws on null, the script ends
    // early, and runInBrowser reports it as unfinished.
    ASSERT_EQ((*look)["texts"].size(), 10u) << name;
    for (const auto& [what, t] : (*look)["texts"].items()) {
      // The dump adds the colours, size and weight, so a failed ratio can be followed up without
      // running the browser again.
      SCOPED_TRACE(std::string(name) + " " + what + ": " + t.dump());
      const double fg = luminance(t["fg"].get<std::string>());
      const double bg = luminance(t["bg"].get<std::string>());
      // An unreadable colour must stop here: with -1 for the background and 1 for the text, the
      // ratio below would be 1.05 / -0.95, which says nothing about contrast.
      ASSERT_GE(fg, 0);
      ASSERT_GE(bg, 0);
      // The WCAG contrast ratio. Taking the larger value on top makes it independent of which
      // colour is the text, and the 0.05 avoids a division by zero on black. It runs from 1 for
      // equal colours to 1.05 / 0.05 = 21 for black on white. Grey 118 on white gives about 4.54
      // and passes at any size; grey 119 gives about 4.48 and passes only as large text.
      const double ratio = (std::max(fg, bg) + 0.05) / (std::min(fg, bg) + 0.05);
      const double px = t["px"].get<double>();
      // Sizes are in CSS pixels, and the bold limit is 14 pt, which is 18.67 px, rounded down so
      // that exactly 14 pt still counts. Text of 20 px needs 3:1 at weight 700 but 4.5:1 at weight
      // 600; from 24 px on the weight does not matter.
      const bool large = px >= 24 || (px >= 18.66 && t["weight"].get<double>() >= 700);
      // Not fatal, so one run lists all the texts whose contrast is too low, in both looks.
      EXPECT_GE(ratio, large ? 3.0 : 4.5);
    }
  }
}

}  // namespace
}  // namespace qel
