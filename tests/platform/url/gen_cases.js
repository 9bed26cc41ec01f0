// Writes cases.json: the expected parse of every input below, taken from node's built-in
// WHATWG `URL`, which the C++ parser must agree with. The C++ test reads only the
// checked-in cases.json, so node is needed only to change the table.
//
// Regenerate after editing the table:
//   node tests/platform/url/gen_cases.js > tests/platform/url/cases.json
//
// Expectation per case: node throws -> "fail"; node accepts a scheme other than
// http/https/ws/wss -> "unsupported" (our parser refuses those); otherwise every
// component node reports.
'use strict';

const B1 = 'http://example.com/a/b/c?q=1#frag';
const B2 = 'https://user:pw@example.org:8443/dir/file.html?x';
const B3 = 'ws://[::1]:9000/socket/';
const R = 'http://a/b/c/d;p?q';

// [input] or [input, base]
const table = [
  // Basics, scheme case, default ports
  ['http://example.com'],
  ['HTTP://EXAMPLE.COM/'],
  ['HtTpS://Example.Com:443/Path'],
  ['https://example.com:444/'],
  ['ws://example.com:80/chat'],
  ['wss://example.com:443/chat'],
  ['ws://example.com:443/'],
  ['wss://example.com:80/'],
  ['http://example.com:0/'],
  ['http://example.com:65535/'],
  ['http://example.com:65536/'],
  ['http://example.com:99999999999999999999/'],
  ['http://example.com:0080/'],
  ['http://example.com:000000000000000000000080/'],
  ['http://example.com:000000000000000000008080/'],
  ['http://example.com:/'],
  ['http://example.com:8a/'],
  ['http://example.com:-1/'],
  ['http://example.com: 80/'],
  ['http://example.com:80:80/'],
  ['https://example.com:8443'],
  ['http://example.com:8080?q'],
  ['http://example.com:8080#f'],

  // Whitespace and control stripping
  ['  http://example.com/  '],
  ['\u0000\u001f http://example.com/\u0001'],
  ['ht\ttp://exa\nmple.com/pa\rth'],
  ['http://example.com/a b'],
  ['http://example.com/\u007f'],
  ['http://exa mple.com/'],
  ['http://example.com/?a b#c d'],
  ['\thttp://example.com/\n'],

  // Slashes and backslashes
  ['http:example.com/x'],
  ['http:/example.com/x'],
  ['http:///example.com/x'],
  ['http:\\\\example.com\\a\\b'],
  ['http:\\/example.com/'],
  ['https:/\\/\\example.com/x'],
  ['http://example.com\\path\\to?q\\x#f\\y'],
  ['http://'],
  ['http:///'],
  ['http://?x'],
  ['http://#x'],

  // Userinfo
  ['http://user@example.com/'],
  ['http://user:pass@example.com/'],
  ['http://user:@example.com/'],
  ['http://:pass@example.com/'],
  ['http://:@example.com/'],
  ['http://@example.com/'],
  ['http://a@b@example.com/'],
  ['http://a:b@c:d@example.com/'],
  ['http://user:p:a:s:s@example.com/'],
  ['http://us er:pa ss@example.com/'],
  ['http://ü:ß@example.com/'],
  ['http://a%40b:c%3Ad@example.com/'],
  ['http://a;b=c[]^|`{}@example.com/'],
  ['http://user@/'],
  ['http://user@:80/'],
  ['http://user@example.com:8080/'],
  ['http://a@b\\c@example.com/'],
  ['http://a?b@example.com/'],
  ['http://a#b@example.com/'],

  // Domains and IDNA
  ['http://münchen.de/'],
  ['http://MÜNCHEN.DE/'],
  ['http://xn--mnchen-3ya.de/'],
  ['http://XN--MNCHEN-3YA.DE/'],
  ['http://faß.de/'],
  ['http://straße.example/'],
  ['http://βόλος.com/'],
  ['http://日本語.jp/'],
  ['http://例え.テスト/'],
  ['http://xn--/'],
  ['http://xn--a/'],
  ['http://xn--zz-zzzz/'],
  ['http://a.xn--nxa/'],
  ['http://ab--c.com/'],
  ['http://-leading.com/'],
  ['http://trailing-.com/'],
  ['http://under_score.com/'],
  ['http://a..b/'],
  ['http://example.com./'],
  ['http://example.com../'],
  ['http://./'],
  ['http://../'],
  ['http://%2e/'],
  ['http://ex%41mple.com/'],
  ['http://%zz.com/'],
  ['http://ex%25ample.com/'],
  ['http://%C3%BC.com/'],
  ['http://%ff.com/'],
  ['http://%C2%AD/'],
  ['http://a\u00adb.com/'],
  ['http://\uff21\uff22.com/'],
  ['http://example\u3002com/'],
  ['http://a\u200db.com/'],
  ['http://a\u200cb.com/'],
  ['http://\u0645\u062b\u0627\u0644.com/'],
  ['http://aa--/'],
  ['http://a\u2020--/'],
  ['http://-\u2020/'],
  ['http://x..\u00df/'],
  ['http://xn--zca.\u00df/'],
  ['http://xn--ls8h=/'],
  ['http://xn--te\u0161la/'],
  ['http://xn--1ug.example/'],
  ['http://xn--a-yoc/'],
  ['http://xn--zn7c.com/'],
  ['http://\u2260/'],
  ['http://\u064aa/'],
  ['http://\u064a./'],
  ['http://\u064a.1/'],
  ['http://xn--mhb.1/'],
  ['http://1.\u064a/'],
  ['http://xn--abc-/'],
  ['http://xn--xn--/'],
  ['http://a\u05d0.com/'],
  ['http://1\u05d0.com/'],
  ['http://\u05d0a.com/'],
  ['http://\u05d01.com/'],
  ['http://\ufffd.com/'],
  ['http://a<b.com/'],
  ['http://a>b.com/'],
  ['http://a^b.com/'],
  ['http://a|b.com/'],
  ['http://a%7Cb.com/'],
  ['http://a%20b.com/'],
  ['http://a%00b.com/'],
  ['http://a%2Fb.com/'],
  ['http://a*b.com/'],
  ['http://a{b}.com/'],
  ['http://a"b.com/'],
  ['http://a`b.com/'],
  ['http://a\'b.com/'],
  ['http://a!$&()+,;=.com/'],
  ['http://a%7Fb.com/'],
  ['http://localhost/'],
  ['http://LOCALHOST:3000/'],
  ['http://a' + 'b'.repeat(70) + '.com/'],

  // IPv4 and its number forms
  ['http://127.0.0.1/'],
  ['http://127.1/'],
  ['http://127.0.1/'],
  ['http://0x7f000001/'],
  ['http://0x00000000000000000000000000007f000001/'],
  ['http://0000000000000000000000000000000000017700000001/'],
  ['http://18446744073709551617/'],
  ['http://0X7F.1/'],
  ['http://2130706433/'],
  ['http://017700000001/'],
  ['http://0177.0.0.1/'],
  ['http://0x7f.0.0.0x1/'],
  ['http://192.168.0.1./'],
  ['http://192.168.0.1../'],
  ['http://1.2.3.4.5/'],
  ['http://1.2.3.256/'],
  ['http://1.2.3.09/'],
  ['http://08/'],
  ['http://0x/'],
  ['http://0x.0x.0/'],
  ['http://0/'],
  ['http://00/'],
  ['http://4294967295/'],
  ['http://4294967296/'],
  ['http://0xffffffff/'],
  ['http://0x100000000/'],
  ['http://256.0.0.1/'],
  ['http://1.256.1/'],
  ['http://1.65536/'],
  ['http://1.2.65535/'],
  ['http://1.2.65536/'],
  ['http://999999999999999999999999/'],
  ['http://foo.1/'],
  ['http://foo.09/'],
  ['http://foo.0x1/'],
  ['http://foo.0xg/'],
  ['http://1.foo/'],
  ['http://1.2.3.4.com/'],
  ['http://%31%32%37.0.0.1/'],
  ['http://１２７.０.０.１/'],
  ['http://127.0.0.1:8080/x'],
  ['http://10.0.0.1/'],
  ['http://0.0.0.0/'],

  // IPv6
  ['http://[::1]/'],
  ['http://[::]/'],
  ['http://[0:0:0:0:0:0:0:1]/'],
  ['http://[2001:DB8::1]/'],
  ['http://[2001:db8:0:0:1:0:0:1]/'],
  ['http://[2001:0db8:0000:0000:0000:0000:0000:0001]/'],
  ['http://[1:0:0:2:0:0:0:3]/'],
  ['http://[1:0:2:0:3:0:4:0]/'],
  ['http://[1:0:0:2:0:0:3:4]/'],
  ['http://[1:2:0:0:3:0:0:0]/'],
  ['http://[1::]/'],
  ['http://[::ffff:127.0.0.1]/'],
  ['http://[::ffff:7f00:1]/'],
  ['http://[::127.0.0.1]/'],
  ['http://[::ffff:192.168.1.1]:8080/'],
  ['http://[64:ff9b::8.8.8.8]/'],
  ['http://[fe80::1]/'],
  ['http://[fc00::a:b]/'],
  ['http://[::1]:443/'],
  ['https://[::1]:443/'],
  ['http://[::1/'],
  ['http://::1]/'],
  ['http://[::1]x/'],
  ['http://[:1]/'],
  ['http://[1:]/'],
  ['http://[1::2::3]/'],
  ['http://[1:2:3:4:5:6:7:8:9]/'],
  ['http://[1:2:3:4:5:6:7]/'],
  ['http://[12345::]/'],
  ['http://[::ffff:127.0.0.1.1]/'],
  ['http://[::ffff:127.0.0]/'],
  ['http://[::ffff:127.0.0.01]/'],
  ['http://[::ffff:256.0.0.1]/'],
  ['http://[1:2:3:4:5:6:1.2.3.4]/'],
  ['http://[1:2:3:4:5:6:7:1.2.3.4]/'],
  ['http://[::1%25eth0]/'],
  ['http://[g::1]/'],
  ['http://[]/'],
  ['http://[::1.]/'],
  ['http://[0:0::0:0:8]/'],

  // More hosts
  ['HTTP://%5B::1%5D/'],
  ['http://ß.de/'],
  ['http://\u0130.com/'],
  ['http://\u2121.com/'],
  ['http://💩.la/'],
  ['http://xn--ls8h.la/'],
  ['http://XN--55QX5D.cn/'],
  ['http://a\u0301.com/'],
  ['http://\u0301a.com/'],
  ['http://%E2%80%8D.com/'],
  ['http://ex%2Eample.com/'],
  ['http://ex\u00e4mple.com:8080/'],
  ['http://0x7g/'],
  ['http://09.1/'],
  ['http://1.0x/'],
  ['http://1.2.3.4.5.6/'],
  ['http://%30x7f.1/'],
  ['http://127.0.0.1%2e/'],
  ['http://0x7f.1:8080/'],
  ['http://[::ffff:0:0]/'],
  ['http://[0::ffff:10.0.0.1]/'],
  ['http://[::FFFF:A9FE:1]/'],
  ['http://user:pass@[::1]:8080/'],
  ['http://a.b:8080@c/'],
  ['http://example.com:80\t80/'],
  ['ws://example.com/?\'x'],
  ['http://example.com?'],
  ['https://example.com#frag'],
  ['http://example.com/a?b#c?d#e'],
  ['http://x/\u2028\u00a0'],
  [' \u00a0http://example.com/'],
  ['http://example.com/\u0000'],

  // Paths: encoding and dot segments
  ['http://example.com/a/./b/../c'],
  ['http://example.com/a/b/..'],
  ['http://example.com/a/b/.'],
  ['http://example.com/../../x'],
  ['http://example.com/a/%2e/b/%2E%2e/c'],
  ['http://example.com/a/.%2e/b'],
  ['http://example.com/a/%2e./b'],
  ['http://example.com/a/..%2f/b'],
  ['http://example.com/a/.../b'],
  ['http://example.com/a/.x/.'],
  ['http://example.com/a/.x/b/.'],
  ['http://example.com/a/..?q'],
  ['http://example.com/a/.#f'],
  ['http://example.com/a\\..\\b'],
  ['http://example.com//a//b//'],
  ['http://example.com/C:/x/../..'],
  ['http://example.com/ä/€/𝄞'],
  ['http://example.com/%zz/%4'],
  ['http://example.com/%41%2F'],
  ['http://example.com/"<>`{}|^[]'],
  ['http://example.com/ !$&\'()*+,;=:@~'],
  ['http://example.com/\u0001\u001f'],

  // Query and fragment
  ['http://example.com/?'],
  ['http://example.com/#'],
  ['http://example.com/?#'],
  ['http://example.com/?a=1&b=2'],
  ['http://example.com/?q="<>\'` {}|'],
  ['http://example.com/?ü=€'],
  ['http://example.com/?a#b#c'],
  ['http://example.com/?a?b'],
  ['http://example.com/#"<>\'` {}|'],
  ['http://example.com/#ü?x#y'],
  ['http://example.com/?%zz#%zz'],
  ['http://example.com/?\u0000#\u0000'],

  // Unsupported and invalid
  ['ftp://example.com/'],
  ['file:///etc/passwd'],
  ['mailto:a@example.com'],
  ['javascript:alert(1)'],
  ['data:text/plain,hi'],
  ['foo://example.com/'],
  ['localhost:8080'],
  ['example.com'],
  ['//example.com/'],
  [''],
  ['   '],
  ['http'],
  ['1http://example.com/'],
  ['ht tp://example.com/'],

  // Relative references against a base
  ['/x', B1],
  ['x', B1],
  ['../y', B1],
  ['../../../../y', B1],
  ['./', B1],
  ['.', B1],
  ['..', B1],
  ['?new', B1],
  ['#g', B1],
  ['', B1],
  ['//other.com/p', B1],
  ['\\\\other.com\\p', B1],
  ['/\\other.com/p', B1],
  ['\\x\\y', B1],
  ['http:z', B1],
  ['http:/z', B1],
  ['http://z', B1],
  ['https:z', B1],
  ['HTTP:?only', B1],
  ['g;x=1/../y', B1],
  ['  /trim  ', B1],
  ['%2e%2e/d', B1],
  ['?', B1],
  ['#', B1],
  ['a b', B1],
  ['mailto:x', B1],
  ['file:x', B1],
  ['x', B2],
  ['/', B2],
  ['?y', B2],
  ['//h2/', B2],
  ['//@h2/', B2],
  ['//u@h2:1/', B2],
  ['//[::1', B2],
  ['../..', B2],
  ['wss://other/', B2],
  ['x', B3],
  ['../up', B3],
  ['//[::2]/', B3],
  ['#only', B3],

  // Reference resolution examples (normal and abnormal) from RFC 3986 section 5.4
  ['g:h', R], ['g', R], ['./g', R], ['g/', R], ['/g', R], ['//g', R], ['?y', R], ['g?y', R],
  ['#s', R], ['g#s', R], ['g?y#s', R], [';x', R], ['g;x', R], ['g;x?y#s', R], ['', R], ['.', R],
  ['./', R], ['..', R], ['../', R], ['../g', R], ['../..', R], ['../../', R], ['../../g', R],
  ['../../../g', R], ['../../../../g', R], ['/./g', R], ['/../g', R], ['g.', R], ['.g', R],
  ['g..', R], ['..g', R], ['./../g', R], ['./g/.', R], ['g/./h', R], ['g/../h', R],
  ['g;x=1/./y', R], ['g;x=1/../y', R], ['g?y/./x', R], ['g?y/../x', R], ['g#s/./x', R],
  ['g#s/../x', R], ['http:g', R],
  // More against other bases
  [':foo', B1],
  ['1:b', B1],
  ['a:b', B1],
  ['javascript:x', B1],
  ['HTTPS://', B1],
  ['//', B1],
  ['///x', B1],
  ['\\\\\\x', B1],
  ['//ex ample/', B1],
  ['d/./e/../f', B1],
  ['', 'http://a/?'],
  ['#', 'http://a/p#old'],
  ['', 'http://a/p#old'],
  ['?', 'http://a/p?old#f'],
  ['#x', 'http://a/p?'],
  ['x', 'http://a'],
  ['..', 'http://a'],
  ['ws:x', 'wss://a/b'],
  ['wss:x', 'wss://a/b/'],
];

// Cases where node 20's URL (Ada 2.9) and our parser knowingly differ, with the
// expectation set by hand: either 'fail', or `as`, an input node does parse the way we
// parse this case. Domains go through ICU's UTS #46 (as the URL Standard asks), so where
// Ada's own IDNA code is looser, ICU's answer is the one kept:
// - Ada applies only part of the RFC 5893 bidi rule that CheckBidi requires: an LTR
//   label holding an R character ("a\u05d0") and a label starting with a digit before an
//   R character ("1\u05d0") must both fail (Python's idna.check_bidi agrees). ICU also
//   holds an ASCII label ahead of an RTL label to the rule, so "1.\u064a" fails; the web
//   platform tests accept that one, and refusing it is the safe side of the difference.
// - An ACE label whose Punycode decodes to ASCII only ("xn--abc-" is "abc") is an error
//   for ICU; Ada accepts it.
// - Ada keeps a final "." segment when an earlier segment, not the first, starts with
//   a dot ("/a/.x/." stays as it is); the "." is removed like any other.
// - Ada drops a base's empty query when a relative reference inherits it; the standard
//   copies the base's query as it is, so "" against "http://a/?" keeps the "?".
const deviations = [
  { input: 'http://a\u05d0.com/', expect: 'fail' },
  { input: 'http://1\u05d0.com/', expect: 'fail' },
  { input: 'http://1.\u064a/', expect: 'fail' },
  { input: 'http://xn--abc-/', expect: 'fail' },
  { input: 'http://xn--xn--/', expect: 'fail' },
  { input: 'http://example.com/a/.x/.', as: 'http://example.com/a/.x/' },
  { input: 'http://example.com/a/.x/b/.', as: 'http://example.com/a/.x/b/' },
  { input: '', base: 'http://a/?', as: 'http://a/?' },
  { input: '#x', base: 'http://a/p?', as: 'http://a/p?#x' },
];
function deviation(input, base) {
  return deviations.find((d) => d.input === input && d.base === base);
}

const special = new Set(['http:', 'https:', 'ws:', 'wss:']);
const out = [];
for (const [input, base] of table) {
  const c = { input };
  if (base !== undefined) c.base = base;
  const d = deviation(input, base);
  if (d) c.note = 'set by hand: node differs here (see deviations in gen_cases.js)';
  if (d && d.expect === 'fail') {
    c.expect = 'fail';
    out.push(c);
    continue;
  }
  let u;
  try {
    if (d) u = new URL(d.as);
    else u = base === undefined ? new URL(input) : new URL(input, base);
  } catch (e) {
    c.expect = 'fail';
    out.push(c);
    continue;
  }
  if (!special.has(u.protocol)) {
    c.expect = 'unsupported';
    out.push(c);
    continue;
  }
  c.expect = 'ok';
  for (const k of ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
                   'pathname', 'search', 'hash']) {
    c[k] = u[k];
  }
  out.push(c);
}
process.stdout.write('[\n' + out.map((c) => JSON.stringify(c)).join(',\n') + '\n]\n');
