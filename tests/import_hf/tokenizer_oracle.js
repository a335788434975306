// Reference tokenizers for the Hugging Face import tests, made and run by the `tokenizers`
// library itself. For each kind it trains a small BPE model on a corpus written here, wraps it
// in the normalizer, pre-tokenizer, post-processor and decoder of the model family it stands
// for, and writes <out>/<kind>/ with
//   tokenizer.json         what the library loads (and what `qel convert` reads),
//   tokenizer_config.json  as the family's files have it,
//   model.json             vocab_size (added tokens included), bos_token_id, eos_token_id
//                          for config.json, as the family's configs give them,
//   expected.json          [{"text", "ids"}]: the library's encode of each test text, special
//                          tokens added as its post-processor adds them.
// The library trains with the model's default trainer (it takes no options here); the rest
// (byte tokens, the first ids, fewer merges, pre-tokenizer settings that differ between
// training and use) is written into the JSON afterwards, and the result is loaded back with
// Tokenizer.fromString: what expected.json holds is always the library's own answer.
//
// Usage: node tokenizer_oracle.js OUT_DIR [KIND...]   (every kind when none is named; NODE_PATH
// must reach the package, which scripts/setup.sh installs into .deps/node/node_modules)
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { Tokenizer } = require('tokenizers');

const SP = '\u2581';  // the SentencePiece space marker

// ---- corpus ----------------------------------------------------------------------------

const PROSE = `The old lighthouse keeper climbed the stairs every evening, counting each step as
his father had done before him. There were one hundred and twelve of them, and he knew the
sound of every one. When the storm came in from the west, the lamp was already burning.
She said she didn't know why the boats kept coming back, but we've all seen them return.
"I'LL be there by noon," he shouted, "and I'm bringing the rope you asked for!"
They'd waited for hours; it's the way things are done here, isn't it? You're right, it's late.
Reading, writing and arithmetic were taught in the same small room until nineteen fifty.
The Führer of the expedition ordered coffee at the café on the corner, a naïve choice.
A résumé, a fiancée and a piñata walked into a bar in São Paulo; nobody laughed at all.
The baby was born after she carried him for 9 months; her sister carried hers for 8 ½ months.
He studied 4 ½ months for the exam, then slept for 2 days straight.
In 1969 the first people walked on the Moon; in 2024 tickets cost 12,500 dollars each.
Call 555-0199 or 0800 123 4567, room 42, floor 7, building 1138.
Prices: 3, 33, 333, 3333, 33333, 333333 and 3333333 are all numbers of threes.
The quick brown fox jumps over the lazy dog. THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG.
Hello world! Hello, World. hello there, world.
`;

const CODE = `def greet(name):
    if not name:
        return "hello"
    return "hello, " + name

class Counter:
    def __init__(self):
        self.count = 0

    def add(self, n=1):
        self.count += n
        return self.count

for i in range(10):
    print(i, greet(str(i)))

int main(int argc, char** argv) {
\tfor (int i = 0; i < argc; ++i) {
\t\tprintf("%d: %s\\n", i, argv[i]);
\t}
\treturn 0;
}
x  =  y   +   z    *    w
if (a == b):
        pass
`;

const WORLD = `日本語の文章を書きます。東京は日本の首都です。
中文的句子在这里。北京是中国的首都。
한국어 문장입니다.
Emoji: 👍 🎉 😀 🚀 ❤️ 👨‍👩‍👧 🏳️‍🌈 👩‍💻 and more 👍👍.
Κάποιο ελληνικό κείμενο. Немного русского текста.
`;

// Mostly English with the other classes mixed in, a few KB.
function corpus() {
  return [PROSE, CODE, WORLD, PROSE.toLowerCase(), CODE].join('\n');
}

// A corpus whose most frequent pair has no space: runs of one letter dominate.
function noSpaceCorpus() {
  let runs = '';
  for (let i = 0; i < 300; ++i) runs += 'zzzzzzzz' + (i % 7 ? '' : ' zzzz') + '\n';
  return corpus() + runs;
}

// ---- test texts ------------------------------------------------------------------------

const TEXTS = [
  'Hello world',
  'Hello, World! How are you?',
  'The quick brown fox jumps over the lazy dog.',
  ' Hello',
  '  Hello',
  '    Hello\n    Hello',
  ' ',
  '   ',
  'trailing spaces  ',
  'x  =  y   +   z',
  '\n',
  '\n\n',
  '\t\n',
  'a\n\n\nb',
  'tabs\tand\t\tmore',
  'hello\r\nworld',
  'def greet(name):\n    return "hello"\n',
  'if (a == b):\n\tpass',
  '3',
  '3333',
  '33333',
  '333333',
  '1234567890',
  'In 1969, 12,500 dollars',
  "don't",
  "I'LL be there",
  "we've seen",
  "They'd go, it's late, SHE'S here",
  'Führer',
  'café',
  'Cafe\u0301 and Fu\u0308hrer',  // decomposed: NFC composes them
  'naïve résumé',
  'ied 4 ½ months',
  '日本語の文章',
  '北京是中国的首都',
  '한국어',
  '👍',
  '👨‍👩‍👧',
  '👨‍👩‍👧‍👦',
  'emoji 🎉 in text 🚀',
  'Ωμέγα ∞ € ≠',        // characters the corpus lacks
  '\u00a0non-breaking',
  '!!!???...',
  '<s>',
  '<s>Hello',
  'Hello</s>',
  '<|endoftext|>',
  '<|endoftext|>Hello world',
  '<|im_start|>user\nhi<|im_end|>',
  '<|begin_of_text|>Hello',
];

// ---- tokenizer pieces ------------------------------------------------------------------

const special = (id, content) => ({
  id, content, single_word: false, lstrip: false, rstrip: false, normalized: false,
  special: true,
});

const byteLevel = (prefix, regex) => ({
  type: 'ByteLevel', add_prefix_space: prefix, trim_offsets: false, use_regex: regex,
});

const SPLIT_PATTERN_QWEN2 = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}|" +
    ' ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+';
const SPLIT_PATTERN_LLAMA3 = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|" +
    '\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+';

const splitThenBytes = (pattern) => ({
  type: 'Sequence',
  pretokenizers: [
    { type: 'Split', pattern: { Regex: pattern }, behavior: 'Isolated', invert: false },
    byteLevel(false, false),
  ],
});

// A template that puts `bos` in front of each sequence.
function bosTemplate(bos, id) {
  const tok = (type) => ({ SpecialToken: { id: bos, type_id: type } });
  const seq = (s, type) => ({ Sequence: { id: s, type_id: type } });
  return {
    type: 'TemplateProcessing',
    single: [tok(0), seq('A', 0)],
    pair: [tok(0), seq('A', 0), tok(1), seq('B', 1)],
    special_tokens: { [bos]: { id: bos, ids: [id], tokens: [bos] } },
  };
}

const LLAMA_DECODER = {
  type: 'Sequence',
  decoders: [
    { type: 'Replace', pattern: { String: SP }, content: ' ' },
    { type: 'ByteFallback' },
    { type: 'Fuse' },
    { type: 'Strip', content: ' ', start: 1, stop: 0 },
  ],
};

// The byte-level alphabet: byte b is written as the character charOf[b] (printable bytes as
// themselves, the others from U+0100 on); `order` lists the characters in the order of the
// first 256 ids of byte-level vocabularies.
function byteAlphabet() {
  const bytes = [];
  for (let b = 0x21; b <= 0x7e; ++b) bytes.push(b);
  for (let b = 0xa1; b <= 0xac; ++b) bytes.push(b);
  for (let b = 0xae; b <= 0xff; ++b) bytes.push(b);
  const charOf = [];
  bytes.forEach((b) => { charOf[b] = String.fromCodePoint(b); });
  let n = 0;
  for (let b = 0; b < 256; ++b) {
    if (charOf[b] !== undefined) continue;
    bytes.push(b);
    charOf[b] = String.fromCodePoint(256 + n++);
  }
  return { charOf, order: bytes.map((b) => charOf[b]) };
}

function emptyModel(extra) {
  return Object.assign({
    type: 'BPE', dropout: null, unk_token: null, continuing_subword_prefix: null,
    end_of_word_suffix: null, fuse_unk: false, byte_fallback: false, ignore_merges: false,
    vocab: {}, merges: [],
  }, extra);
}

function tokenizerJson(parts) {
  return {
    version: '1.0', truncation: null, padding: null, added_tokens: parts.added || [],
    normalizer: parts.normalizer || null, pre_tokenizer: parts.pre_tokenizer || null,
    post_processor: parts.post_processor || null, decoder: parts.decoder || null,
    model: parts.model,
  };
}

// Trains a BPE model under `normalizer` and `preTokenizer` on `text`; its merges as pairs and
// its alphabet (the single characters of the trained vocabulary).
function train(work, name, text, normalizer, preTokenizer) {
  const file = path.join(work, name + '.txt');
  fs.writeFileSync(file, text);
  const t = Tokenizer.fromString(JSON.stringify(tokenizerJson({
    normalizer, pre_tokenizer: preTokenizer, model: emptyModel({}),
  })));
  t.train([file]);
  const saved = path.join(work, name + '.json');
  t.save(saved);
  const model = JSON.parse(fs.readFileSync(saved, 'utf8')).model;
  const merges = model.merges.map((m) => (Array.isArray(m) ? m : m.split(' ')));
  const alphabet = Object.keys(model.vocab).filter((k) => [...k].length === 1);
  return { merges, alphabet };
}

// The vocabulary: `head` first, then the results of the first `limit` merges that keep clear of
// `banned` characters (and of merges left out before them), then `tail`. Returns the vocab
// object and the kept merges.
function buildVocab(head, merges, limit, tail, banned) {
  const vocab = {};
  const add = (tok) => {
    if (!(tok in vocab)) vocab[tok] = Object.keys(vocab).length;
  };
  head.forEach(add);
  const known = new Set([...head, ...tail]);
  const kept = [];
  for (const [a, b] of merges) {
    if (kept.length === limit) break;
    if (!known.has(a) || !known.has(b) || [...(a + b)].some((c) => banned.has(c))) continue;
    kept.push([a, b]);
    known.add(a + b);
    add(a + b);
  }
  tail.forEach(add);
  return { vocab, merges: kept };
}

const MERGES = 500;

// ---- the kinds -------------------------------------------------------------------------

// Llama 2: SentencePiece-style pieces (words open with the marker, runs of spaces are pieces of
// their own) trained with the marker written in by a normalizer, then used with the family's
// Metaspace pre-tokenizer, which does not split: the merges alone keep words apart.
function llamaModel(work) {
  const trainNorm = {
    type: 'Sequence',
    normalizers: [
      { type: 'Prepend', prepend: SP },
      { type: 'Replace', pattern: { String: ' ' }, content: SP },
    ],
  };
  const words = {
    type: 'Split', pattern: { Regex: `${SP}+(?=${SP}[^${SP}\\s])|${SP}?[^${SP}\\s]+|${SP}+|\\s` },
    behavior: 'Isolated', invert: false,
  };
  const { merges, alphabet } = train(work, 'llama', corpus(), trainNorm, words);
  // Line feeds, tabs and the like stay out of the vocabulary: they take the byte tokens.
  const banned = new Set(['\n', '\r', '\t', '\u000b', '\u000c']);
  const bytes = [];
  for (let b = 0; b < 256; ++b) {
    bytes.push('<0x' + b.toString(16).toUpperCase().padStart(2, '0') + '>');
  }
  const tail = alphabet.filter((c) => !banned.has(c)).sort();
  const built = buildVocab(['<unk>', '<s>', '</s>', ...bytes], merges, MERGES, tail, banned);
  return {
    model: emptyModel({
      unk_token: '<unk>', fuse_unk: true, byte_fallback: true, vocab: built.vocab,
      merges: built.merges,
    }),
    added: [special(0, '<unk>'), special(1, '<s>'), special(2, '</s>')],
  };
}

const LLAMA_CONFIG = {
  add_bos_token: true, add_eos_token: false, bos_token: '<s>', eos_token: '</s>',
  unk_token: '<unk>', pad_token: null, clean_up_tokenization_spaces: false, legacy: false,
  model_max_length: 4096, tokenizer_class: 'LlamaTokenizer',
};

function llama2(work) {
  const m = llamaModel(work);
  return {
    json: tokenizerJson({
      added: m.added,
      pre_tokenizer: { type: 'Metaspace', replacement: SP, prepend_scheme: 'first', split: false },
      post_processor: bosTemplate('<s>', 1), decoder: LLAMA_DECODER, model: m.model,
    }),
    config: LLAMA_CONFIG,
    ids: { bos_token_id: 1, eos_token_id: 2 },
  };
}

// The older files of the same family: the marker comes from the normalizer, no pre-tokenizer;
// merges written as "a b" strings.
function llamaOld(work) {
  const m = llamaModel(work);
  m.model.merges = m.model.merges.map(([a, b]) => a + ' ' + b);
  return {
    json: tokenizerJson({
      added: m.added,
      normalizer: {
        type: 'Sequence',
        normalizers: [
          { type: 'Prepend', prepend: SP },
          { type: 'Replace', pattern: { String: ' ' }, content: SP },
        ],
      },
      post_processor: bosTemplate('<s>', 1), decoder: LLAMA_DECODER, model: m.model,
    }),
    config: Object.assign({}, LLAMA_CONFIG, { legacy: true }),
    ids: { bos_token_id: 1, eos_token_id: 2 },
  };
}

// A text in byte-level characters.
function toByteLevel(text) {
  const { charOf } = byteAlphabet();
  return [...Buffer.from(text, 'utf8')].map((b) => charOf[b]).join('');
}

// A byte-level model: the 256 byte characters as the first ids, then the merges' results and
// `words` (byte-level forms of whole words, with no merge that makes them), then `specials`
// (in the model vocabulary too when `specialsInVocab`, as GPT-2 has its one).
function byteLevelModel(work, name, text, normalizer, preTokenizer, specials, extra,
    specialsInVocab, words = []) {
  const { merges } = train(work, name, text, normalizer, preTokenizer);
  const built = buildVocab(byteAlphabet().order, merges, MERGES, [], new Set());
  for (const w of words.map(toByteLevel)) {
    if (!(w in built.vocab)) built.vocab[w] = Object.keys(built.vocab).length;
  }
  const base = Object.keys(built.vocab).length;
  if (specialsInVocab) specials.forEach((s, i) => { built.vocab[s] = base + i; });
  return {
    model: emptyModel(Object.assign({ vocab: built.vocab, merges: built.merges }, extra)),
    added: specials.map((s, i) => special(base + i, s)),
    ids: Object.fromEntries(specials.map((s, i) => [s, base + i])),
  };
}

const GPT2_CONFIG = {
  bos_token: '<|endoftext|>', eos_token: '<|endoftext|>', unk_token: '<|endoftext|>',
  add_prefix_space: false, model_max_length: 1024, tokenizer_class: 'GPT2Tokenizer',
};

// GPT-2: no BOS is added, although the config names one (the end-of-text token).
function gpt2Like(work, name, text) {
  const m = byteLevelModel(work, name, text, null, byteLevel(false, true), ['<|endoftext|>'], {},
    true);
  m.model.merges = m.model.merges.map(([a, b]) => a + ' ' + b);
  const eot = m.ids['<|endoftext|>'];
  return {
    json: tokenizerJson({
      added: m.added, pre_tokenizer: byteLevel(false, true),
      post_processor: byteLevel(true, true), decoder: byteLevel(true, true), model: m.model,
    }),
    config: GPT2_CONFIG,
    ids: { bos_token_id: eot, eos_token_id: eot },
    merges: m.model.merges,
  };
}

function gpt2(work) {
  return gpt2Like(work, 'gpt2', corpus());
}

function bytelevelNoSpace(work) {
  const k = gpt2Like(work, 'bytelevel_nospace', noSpaceCorpus());
  if (k.merges[0].includes('\u0120'))
    throw new Error('bytelevel_nospace: the first merge "' + k.merges[0] + '" holds a space');
  delete k.merges;
  return k;
}

function qwen2(work) {
  const nfc = { type: 'NFC' };
  const pre = splitThenBytes(SPLIT_PATTERN_QWEN2);
  const m = byteLevelModel(work, 'qwen2', corpus(), nfc, pre,
    ['<|endoftext|>', '<|im_start|>', '<|im_end|>'], {}, false);
  return {
    json: tokenizerJson({
      added: m.added, normalizer: nfc, pre_tokenizer: pre,
      post_processor: byteLevel(false, false), decoder: byteLevel(false, false), model: m.model,
    }),
    config: {
      add_bos_token: false, add_prefix_space: false, bos_token: null, eos_token: '<|im_end|>',
      pad_token: '<|endoftext|>', errors: 'replace', split_special_tokens: false,
      model_max_length: 32768, tokenizer_class: 'Qwen2Tokenizer',
    },
    // As Qwen2 configs have it: the BOS id names the end-of-text token, which no text gets.
    ids: { bos_token_id: m.ids['<|endoftext|>'], eos_token_id: m.ids['<|im_end|>'] },
  };
}

// Words that the llama3 vocabulary holds whole although its merges do not build them (as in
// vocabularies converted from rank tables): with ignore_merges each is one token.
const WHOLE_WORDS = ['trailing', ' spaces', ' dollars', ' lighthouse'];

function llama3(work) {
  const pre = splitThenBytes(SPLIT_PATTERN_LLAMA3);
  const specials = ['<|begin_of_text|>', '<|end_of_text|>', '<|start_header_id|>',
    '<|end_header_id|>', '<|eot_id|>'];
  const m = byteLevelModel(work, 'llama3', corpus(), null, pre, specials,
    { ignore_merges: true }, false, WHOLE_WORDS);
  const bot = m.ids['<|begin_of_text|>'];
  return {
    json: tokenizerJson({
      added: m.added, pre_tokenizer: pre,
      post_processor: {
        type: 'Sequence',
        processors: [byteLevel(true, true), bosTemplate('<|begin_of_text|>', bot)],
      },
      decoder: byteLevel(true, true), model: m.model,
    }),
    config: {
      add_bos_token: true, bos_token: '<|begin_of_text|>', eos_token: '<|end_of_text|>',
      clean_up_tokenization_spaces: true, model_input_names: ['input_ids', 'attention_mask'],
      model_max_length: 131072, tokenizer_class: 'PreTrainedTokenizerFast',
    },
    ids: { bos_token_id: bot, eos_token_id: m.ids['<|end_of_text|>'] },
    more: [
      '<|start_header_id|>user<|end_header_id|>\n\nhi<|eot_id|>',
      'the lighthouse keeper',
    ],
    check: (json) => checkWholeWords(json, WHOLE_WORDS),
  };
}

// SentencePiece Unigram vocabularies: single characters, the byte pieces, and each word of a
// short list with the marker in front, built up character by character (every prefix a piece,
// longer ones scoring better), so that the best segmentation and joining the best-scoring pair
// first give the same pieces. The marker comes from a Prepend normalizer, as in files converted
// the older ("legacy") way; it runs on each text between added tokens.
const UNIGRAM_WORDS = ['Hello', 'hello', 'world', 'World', 'more', 'text', 'The', 'the',
  'quick', 'brown', 'fox', 'INST', 'are', 'you', 'How', 'spaces'];

function unigramLegacy() {
  const vocab = [['<unk>', 0], ['<s>', 0], ['</s>', 0], ['<|endoftext|>', 0]];
  for (let b = 0; b < 256; ++b) {
    vocab.push(['<0x' + b.toString(16).toUpperCase().padStart(2, '0') + '>', 0]);
  }
  const have = new Set(vocab.map(([p]) => p));
  const add = (p, score) => {
    if (!have.has(p)) {
      have.add(p);
      vocab.push([p, score]);
    }
  };
  add(SP, -5);
  for (let c = 0x21; c <= 0x7e; ++c) add(String.fromCharCode(c), -10);
  for (const w of UNIGRAM_WORDS) {
    const chars = [...(SP + w)];
    for (let n = 2; n <= chars.length; ++n) add(chars.slice(0, n).join(''), -2 + n * 0.1);
  }
  const toSp = { type: 'Replace', pattern: { String: ' ' }, content: SP };
  return {
    json: tokenizerJson({
      added: [special(0, '<unk>'), special(1, '<s>'), special(2, '</s>'),
        special(3, '<|endoftext|>')],
      normalizer: { type: 'Sequence', normalizers: [{ type: 'Prepend', prepend: SP }, toSp] },
      post_processor: bosTemplate('<s>', 1), decoder: LLAMA_DECODER,
      model: { type: 'Unigram', unk_id: 0, vocab, byte_fallback: true },
    }),
    config: Object.assign({}, LLAMA_CONFIG, { legacy: true }),
    ids: { bos_token_id: 1, eos_token_id: 2 },
    more: [
      'text <|endoftext|> more text',
      '[INST] hello [/INST] <unk> <pad>',
      'Hello</s>world',
      '<s> world',
      '</s></s>',
      'The quick brown fox<|endoftext|>',
    ],
  };
}

const KINDS = {
  llama2, llama_old: llamaOld, gpt2, qwen2, llama3, bytelevel_nospace: bytelevelNoSpace,
  unigram_legacy: unigramLegacy,
};

// The JSON text of a tokenizer, its vocabulary in id order as the library writes it (a plain
// object would list number-like tokens first; a Unigram list is in that order already).
function tokenizerText(json) {
  if (Array.isArray(json.model.vocab)) return JSON.stringify(json);  // Unigram: in id order
  const entries = Object.entries(json.model.vocab).sort((a, b) => a[1] - b[1]);
  const vocab = '{' + entries.map(([t, id]) => JSON.stringify(t) + ':' + id).join(',') + '}';
  const model = Object.assign({}, json.model, { vocab: '\u0000vocab' });
  const text = JSON.stringify(Object.assign({}, json, { model }));
  return text.replace('"\\u0000vocab"', vocab);
}

// Each of `words` is one token with ignore_merges and several without it.
async function checkWholeWords(json, words) {
  const off = JSON.parse(JSON.stringify(json));
  off.model.ignore_merges = false;
  const on = Tokenizer.fromString(tokenizerText(json));
  const without = Tokenizer.fromString(tokenizerText(off));
  const opts = { addSpecialTokens: false };
  for (const w of words) {
    const a = (await on.encode(w, null, opts)).getIds().length;
    const b = (await without.encode(w, null, opts)).getIds().length;
    if (a !== 1 || b < 2)
      throw new Error(`"${w}": ${a} token(s) with ignore_merges, ${b} without`);
  }
}

async function main() {
  const [outDir, ...names] = process.argv.slice(2);
  if (!outDir) {
    console.error('usage: node tokenizer_oracle.js OUT_DIR [KIND...]');
    process.exit(2);
  }
  for (const n of names) {
    if (!(n in KINDS)) throw new Error('unknown kind ' + n + '; kinds: ' + Object.keys(KINDS));
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tokenizer-oracle-'));
  try {
    for (const name of names.length ? names : Object.keys(KINDS)) {
      const k = KINDS[name](work);
      const text = tokenizerText(k.json);
      const t = Tokenizer.fromString(text);
      if (k.check) await k.check(k.json);
      const texts = TEXTS.concat(k.more || []);
      const expected = [];
      for (const s of texts) {
        const e = await t.encode(s, null, { addSpecialTokens: true });
        expected.push({ text: s, ids: e.getIds() });
      }
      const dir = path.join(outDir, name);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'tokenizer.json'), text);
      fs.writeFileSync(path.join(dir, 'tokenizer_config.json'), JSON.stringify(k.config, null, 2));
      fs.writeFileSync(path.join(dir, 'model.json'), JSON.stringify(Object.assign(
        { vocab_size: t.getVocabSize(true) }, k.ids)));
      fs.writeFileSync(path.join(dir, 'expected.json'), JSON.stringify(expected, null, 1));
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error('tokenizer_oracle: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
