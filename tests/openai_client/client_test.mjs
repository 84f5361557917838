// The OpenAI-compatible API as the official JavaScript client sees it.
//   node client_test.mjs <base url, e.g. http://127.0.0.1:8765/v1> <api key>
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { check, finish } from './checks.mjs';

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


let whole = '';
let wholeUsage = null;
let wholeFinish = null;
await check('lists the model file by its name', async () => {
  const page = await client.models.list();
  const ids = page.data.map((m) => m.id);
  assert.deepEqual(ids, ['llm']);
  assert.equal(page.data[0].owned_by, 'brightwick');
});

await check('gets a whole completion with real token counts', async () => {
  const completion = await client.chat.completions.create(request);
  assert.equal(completion.object, 'chat.completion');
  assert.equal(completion.choices.length, 1);
  assert.equal(completion.choices[0].message.role, 'assistant');
  assert.equal(typeof completion.choices[0].message.content, 'string');
  whole = completion.choices[0].message.content;
  assert.ok(whole.length > 0, 'the reply is not empty');
  wholeUsage = completion.usage;
  wholeFinish = completion.choices[0].finish_reason;
  assert.ok(wholeUsage.prompt_tokens > 5, `prompt tokens counted: ${JSON.stringify(wholeUsage)}`);
  assert.ok(wholeUsage.completion_tokens > 0 && wholeUsage.completion_tokens <= request.max_tokens);
  assert.equal(wholeUsage.total_tokens, wholeUsage.prompt_tokens + wholeUsage.completion_tokens);
  // "length" exactly when max_tokens cut the reply.
  assert.equal(wholeFinish, wholeUsage.completion_tokens === request.max_tokens ? 'length' : 'stop');
});

await check('says "length" when max_tokens cuts the reply', async () => {
  const completion = await client.chat.completions.create({ ...request, max_tokens: 3 });
  assert.equal(completion.choices[0].finish_reason, 'length');
  assert.equal(completion.usage.completion_tokens, 3);
});

await check('streams a role chunk, deltas that join to the whole completion, and the usage', async () => {
  const stream = await client.chat.completions.create({ ...request, stream: true, stream_options: { include_usage: true } });
  let joined = '';
  let finish = null;
  let usage = null;
  let first = null;
  for await (const chunk of stream) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    first ??= chunk;
    if (chunk.usage) usage = chunk.usage;
    if (chunk.choices.length === 0) continue;
    joined += chunk.choices[0].delta.content ?? '';
    finish = chunk.choices[0].finish_reason ?? finish;
  }
  assert.equal(first.choices[0].delta.role, 'assistant');
  assert.equal(finish, wholeFinish);
  assert.equal(joined, whole);
  assert.deepEqual(usage, wholeUsage);
});

await check('honours stop, seed and top_p', async () => {
  const stopAt = whole.slice(2, 3);
  const stopped = await client.chat.completions.create({ ...request, stop: [stopAt] });
  assert.equal(stopped.choices[0].message.content, whole.slice(0, whole.indexOf(stopAt)));
  assert.equal(stopped.choices[0].finish_reason, 'stop');

  const seeded = { ...request, temperature: 1, seed: 7 };
  const a = await client.chat.completions.create(seeded);
  const b = await client.chat.completions.create(seeded);
  assert.equal(a.choices[0].message.content, b.choices[0].message.content);

  const nucleus = await client.chat.completions.create({ ...request, temperature: 1.5, top_p: 1e-9 });
  assert.equal(nucleus.choices[0].message.content, whole, 'only the likeliest token is left');
});

await check('fits a long conversation and refuses a message too long for the context', async () => {
  const history = [];
  for (let i = 0; i < 30; i += 1) {
    history.push({ role: 'user', content: `Question ${i}: what did the harbour look like on that grey morning?` });
    history.push({ role: 'assistant', content: `Answer ${i}: quiet water, boats out early, fog lifting by noon.` });
  }
  const long = await client.chat.completions.create({ ...request, messages: [...history, { role: 'user', content: 'And then?' }] });
  assert.ok(long.choices[0].message.content.length > 0);

  const huge = Array.from({ length: 400 }, (_, i) => `word${i}`).join(' ');
  await assert.rejects(client.chat.completions.create({ ...request, messages: [{ role: 'user', content: huge }] }), (error) => {
    assert.ok(error instanceof OpenAI.BadRequestError, `not a BadRequestError: ${error}`);
    assert.equal(error.status, 400);
    return true;
  });
});

await check('sees a 401 for a wrong key', async () => {
  const intruder = new OpenAI({ baseURL, apiKey: `${apiKey}-wrong`, maxRetries: 0 });
  await assert.rejects(intruder.chat.completions.create(request), (error) => {
    assert.ok(error instanceof OpenAI.APIError, `not an APIError: ${error}`);
    assert.equal(error.status, 401);
    return true;
  });
});

finish('client checks');
