// Line widths for the caption size and title wrapping: character advances of the caption fonts.
// Advances are in thousandths of an em for U+0020–U+007E, U+00A0–U+017F and eight typographic marks,
// read from Liberation Sans Bold, Liberation Serif, Poppins ExtraBold and Anton. A subtitle renderer sizes
// a font so that its ascent plus descent fills the font size, hence the per-font em factor.

const EXTRA = [0x2018, 0x2019, 0x201c, 0x201d, 0x2026, 0x2013, 0x2014, 0x20ac];
const TABLES = {
  sansBold: "7q 99 d6 fg fg op k2 6m 99 99 at g8 7q 99 7q 7q fg fg fg fg fg fg fg fg fg fg 99 99 g8 g8 g8 gz r3 k2 k2 k2 k2 ij gz lm k2 7q fg k2 gz n5 k2 lm ij lm k2 ij gz k2 ij q8 ij ij gz 99 7q 99 g8 fg 99 fg gz fg gz fg 99 gz gz 7q 7q fg 7q op gz gz gz gz at fg 99 gz fg lm fg fg dw at 7s at g8 7q 99 fg fg fg fg 7s fg 99 kh aa fg g8 99 kh fc b4 f9 99 99 99 g0 fg 99 99 99 a5 fg n6 n6 n6 gz k2 k2 k2 k2 k2 k2 rs k2 ij ij ij ij 7q 7q 7q 7q k2 k2 lm lm lm lm lm g8 lm k2 k2 k2 k2 ij ij gz fg fg fg fg fg fg op fg fg fg fg fg 7q 7q 7q 7q gz gz gz gz gz gz gz f9 gz gz gz gz gz fg gz fg k2 fg k2 fg k2 fg k2 fg k2 fg k2 fg k2 fg k2 jz k2 gz ij fg ij fg ij fg ij fg ij fg lm gz lm gz lm gz lm gz k2 gz k2 gz 7q 7q 7q 7q 7q 7q 7q 7q 7q 7q lt fg fg 7q k2 fg fg gz 7q gz 7q gz ap gz db gz 7q k2 gz k2 gz k2 gz jo k3 gz lm gz lm gz lm gz rs q8 k2 at k2 at k2 at ij fg ij fg ij fg ij fg gz 99 gz db gz 99 k2 gz k2 gz k2 gz k2 gz k2 gz k2 gz q8 lm ij fg ij gz dw gz dw gz dw 7q 7q 7q dw dw rs fg rs fg",
  serif: "6y 99 bc dw dw n5 lm 50 99 99 dw fo 6y 99 6y 7q dw dw dw dw dw dw dw dw dw dw 7q 7q fo fo fo cc pl k2 ij ij k2 gz fg k2 k2 99 at k2 gz op k2 k2 fg k2 ij fg gz k2 k2 q8 k2 k2 gz 99 7q 99 d1 dw 99 cc dw cc dw cc 99 dw dw 7q 7q dw 7q lm dw dw dw dw 99 at 7q dw dw k2 dw dw cc dc 5k dc f1 6y 99 dw dw dw dw 5k dw 99 l4 7o dw fo 99 l4 dw b4 f9 8c 8c 99 g0 cl 99 99 8c 8m dw ku ku ku cc k2 k2 k2 k2 k2 k2 op ij gz gz gz gz 99 99 99 99 k2 k2 k2 k2 k2 k2 k2 fo k2 k2 k2 k2 k2 k2 fg dw cc cc cc cc cc cc ij cc cc cc cc cc 7q 7q 7q 7q dw dw dw dw dw dw dw f9 dw dw dw dw dw dw dw dw k2 cc k2 cc k2 cc ij cc ij cc ij cc ij cc k2 hy k2 dw gz cc gz cc gz cc gz cc gz cc k2 dw k2 dw k2 dw k2 dw k2 dw k2 dw 99 7q 99 7q 99 7q 99 7q 99 7q jo fc at 7q k2 dw dw gz 7q gz 7q gz ba gz 9k gz 7q k2 dw k2 dw k2 dw gs ji dr k2 dw k2 dw k2 dw op k2 ij 99 ij 99 ij 99 fg at fg at fg at fg at gz 7q gz bv gz 7q k2 dw k2 dw k2 dw k2 dw k2 dw k2 dw q8 k2 k2 dw k2 gz cc gz cc gz cc 7q 99 99 cc cc rs dw rs dw",
  poppins: "5b br cj pj id p4 mm 6r d2 d2 f8 gd 8q g2 8d bu i9 ar ft gy j7 i7 hn ej i5 gu 8e a6 ek id ef ey uo kz in l2 kf f8 fl l1 kn 8k g8 k6 dn pz l9 lv ho lw id h8 gs js kr tw kj jh h1 ei nc eh kd lg 8j iw iw gv iw h4 ad iw j2 8k 8j hz 8k tn j2 ho iw iw cf fs bp j2 i1 ol hg i7 e3 do 7p do iq 5b br gt in ge jh bb gf aw lj d7 gc ks g2 e8 c4 dc ge b7 at 7i k8 kn 90 94 7f cw gc n5 oa ql ey kz kz kz kz kz kz qz l2 f8 f8 f8 f8 8k 8k 8k 8k ki l9 lv lv lv lv lv gx lv js js js js jh ho lw iw iw iw iw iw iw th gv h4 h4 h4 h4 9n 9n 9n 9n ht j2 ho ho ho ho ho g5 hd j2 j2 j2 j2 i7 iw i7 kz iw kz iw kz iw l2 gv ml he l2 gv l2 gv kf nu ki je f8 h4 f8 h4 f8 h4 f8 h4 f8 h4 oc j4 l1 iw l1 iw l4 iw ml j4 ml j4 8k 9n 8k 9n 8k 9n 8k 8k 8k 9n ok he he 8p l3 hz he dn 8k dr 8k fa dr dn be dz 9n l9 j2 mc j2 l9 j2 m5 mm j4 lv ho lv ho lv ho tc sn id cf j1 cf id cf h8 fs kv he h8 fs h8 fs gs bp gs bq j4 af js j2 js j2 js j2 js j2 js j2 js j2 tw ol jh i7 jh h1 e3 h1 e3 h1 e3 8p 9m 9m gj gj mn j5 px m1",
  anton: "6i 6d bx f6 cu td eg 5y 83 83 ck 9v 6k 8n 6d b9 dq 97 dq dq dq dq dq dq dq dq 6q 6t 8x 8n 8x do o0 dh db d6 dp bg b3 dh dv 6b cy d4 b1 kq du di d4 dq d9 ct b0 d6 d1 js dg ce be 8u b9 8u d6 a5 8t df dx dn du dk 7s e0 e1 6r 7b dn 6w l2 dv dt dx du 9n d7 8h dv ct jc cr ct aq 9g 60 9g dp 6i 6b dd d6 dk cv 66 ch d9 ir aw g2 b8 85 ir 9w at 9y 8j 8l 8t dm du 6i 7t 5w b1 g2 mm k6 nq dp dh dh dh dh dh dh hs d6 bg bg bg bg 6b 6b 6b 6b dp du di di di di di 9n di d6 d6 d6 d6 ce cu do df df df df df df kb dn dk dk dk dk 6j 6j 6j 6j dz dv dt dt dt dt dt 9a dt dv dv dv dv ct do ct dh df dh df dh df d6 dn d6 dn d6 dn d6 dn dp i8 dp du bg dk bg dk bg dk bg dk bg dk dh e0 dh e0 dh e0 dh e0 dv e1 e4 e1 6b 6j 6b 6j 6b 6j 6b 6r 6b 6j j9 e2 cy 7b d4 dn dp b1 6w b1 6w b1 b7 cj bc bl 80 du dv du dv du dv dv dn dv di dt di dt di dt i1 kj d9 9n d9 9n d9 9n ct d7 ct d7 ct d7 ct d7 b0 8h b0 an b0 8h d6 dv d6 dv d6 dv d6 dv d6 dv d6 dv js jc ce ct ce be aq be aq be aq 7s 6j 6g cw cv jo 8n fn el",
};

const index = new Map();
{
  let i = 0;
  for (let c = 0x20; c < 0x7f; c += 1) index.set(c, i++);
  for (let c = 0xa0; c < 0x180; c += 1) index.set(c, i++);
  for (const c of EXTRA) index.set(c, i++);
}
const decoded = {};
const tableOf = (name) => (decoded[name] ??= TABLES[name].split(' ').map((v) => parseInt(v, 36)));

// Each font family: its advance table (null: fixed width), the em factor, and a scale of the advances.
const FAMILIES = {
  arial: { table: 'sansBold', em: 0.8951, scale: 1 },
  'liberation sans': { table: 'sansBold', em: 0.8951, scale: 1 },
  'poppins extrabold': { table: 'poppins', em: 0.5675, scale: 1 },
  anton: { table: 'anton', em: 0.5769, scale: 1 },
  'dm serif display': { table: 'serif', em: 0.86, scale: 1.08 },
  'ibm plex mono': { table: null, em: 0.7692, fixed: 600 },
};
const OTHER = { table: 'sansBold', em: 0.734, scale: 1.05 };

const WIDE = /[\u1100-\u115f\u2e80-\u303e\u3041-\u33ff\u3400-\u4dbf\u4e00-\u9fff\ua960-\ua97f\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6]/u;
const ZERO = /[\p{M}\u200b-\u200f\u2060\ufeff]/u;

// Advance of one character in ems.
function advance(family, ch) {
  if (ZERO.test(ch)) return 0;
  if (WIDE.test(ch)) return 1;
  if (family.fixed) return family.fixed / 1000;
  const i = index.get(ch.codePointAt(0));
  const value = i === undefined ? 600 : tableOf(family.table)[i];
  return (value * family.scale) / 1000;
}

// Width in pixels of a text written in a font at a subtitle font size.
export function textWidth(text, font, size) {
  const key = String(font ?? '').trim().toLowerCase();
  const family = FAMILIES[key] ?? (key.startsWith('noto sans cjk') ? { ...OTHER, em: 0.69 } : OTHER);
  let ems = 0;
  for (const ch of String(text ?? '')) ems += advance(family, ch);
  return ems * family.em * size;
}
