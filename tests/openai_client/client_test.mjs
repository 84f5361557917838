// The OpenAI-compatible API as the official JavaScript client sees it.
//   node client_test.mjs <base url, e.g. http://127.0.0.1:8765/v1> <api key>
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const [baseURL, apiKey] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 120_000 });
const request = {
  model: 'local',
  temperature: 0,
  max_tokens: 24,
  messages: [
    { role: 'system', content: 'You are terse.' },
    { role: 'user', content: 'Name three rivers.' },
  ],
};

let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok: ${name}`);
  } catch (error) {
    failures += 1;
    console.log(`FAILED: ${name}: ${error.stack || error}`);
  }
}

let whole = '';
await check('lists the one local model', async () => {
  const page = await client.models.list();
  const ids = page.data.map((m) => m.id);
  assert.deepEqual(ids, ['local']);
  assert.equal(page.data[0].owned_by, 'brightwick');
});

await check('gets a whole completion', async () => {
  const completion = await client.chat.completions.create(request);
  assert.equal(completion.object, 'chat.completion');
  assert.equal(completion.choices.length, 1);
  assert.equal(completion.choices[0].message.role, 'assistant');
  assert.equal(completion.choices[0].finish_reason, 'stop');
  assert.equal(typeof completion.choices[0].message.content, 'string');
  whole = completion.choices[0].message.content;
  assert.ok(whole.length > 0, 'the reply is not empty');
});

await check('streams deltas that join to the whole greedy completion', async () => {
  const stream = await client.chat.completions.create({ ...request, stream: true });
  let joined = '';
  let finish = null;
  let chunks = 0;
  for await (const chunk of stream) {
    chunks += 1;
    assert.equal(chunk.object, 'chat.completion.chunk');
    joined += chunk.choices[0].delta.content ?? '';
    finish = chunk.choices[0].finish_reason ?? finish;
  }
  assert.ok(chunks >= 2, `expected pieces and a final chunk, got ${chunks}`);
  assert.equal(finish, 'stop');
  assert.equal(joined, whole);
});

await check('sees a 401 for a wrong key', async () => {
  const intruder = new OpenAI({ baseURL, apiKey: `${apiKey}-wrong`, maxRetries: 0 });
  await assert.rejects(intruder.chat.completions.create(request), (error) => {
    assert.ok(error instanceof OpenAI.APIError, `not an APIError: ${error}`);
    assert.equal(error.status, 401);
    return true;
  });
});

console.log(failures === 0 ? 'all client checks passed' : `${failures} client check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
