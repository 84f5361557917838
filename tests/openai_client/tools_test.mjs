// Tool calls and structured output as real clients ask for them: the official OpenAI JavaScript
// client, LangChain.js and the AI SDK, against a tiny random-weight model whose chat format calls
// tools (its replies are held to the grammar of the call or the schema, so they parse).
//   node tools_test.mjs <base url, e.g. http://127.0.0.1:8765/v1> <api key>
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { zodResponseFormat } from 'openai/helpers/zod';
import { ChatOpenAI } from '@langchain/openai';
import { tool as langchainTool } from '@langchain/core/tools';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { generateObject, generateText, tool as aiTool } from 'ai';
import { z } from 'zod';
import { check, finish } from './checks.mjs';

const [baseURL, apiKey] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 120_000 });


const question = [{ role: 'user', content: 'What is the weather in Paris?' }];
const cityParameters = {
  type: 'object',
  properties: { city: { type: 'string', maxLength: 12 } },
  required: ['city'],
};
const weatherTool = {
  type: 'function',
  function: { name: 'get_weather', description: 'The weather in a city', parameters: cityParameters },
};
// A bounded string as an enum: JSON Schema's maxLength counts characters, zod counts UTF-16 units,
// and random weights do write characters outside the Basic Multilingual Plane.
const Report = z.object({ name: z.enum(['north', 'south', 'east', 'west']), count: z.number().int(), ok: z.boolean() });

await check('openai: a tool round trip (call, result, answer)', async () => {
  const first = await client.chat.completions.create({
    model: 'local', messages: question, tools: [weatherTool], tool_choice: 'required', max_tokens: 200,
  });
  const choice = first.choices[0];
  assert.equal(choice.finish_reason, 'tool_calls');
  const [call] = choice.message.tool_calls;
  assert.equal(call.type, 'function');
  assert.equal(call.function.name, 'get_weather');
  assert.equal(typeof JSON.parse(call.function.arguments).city, 'string');

  const answer = await client.chat.completions.create({
    model: 'local',
    messages: [...question, choice.message, { role: 'tool', tool_call_id: call.id, content: 'sunny, 21 °C' }],
    tools: [weatherTool],
    tool_choice: 'none',
    max_tokens: 8,
  });
  assert.equal(typeof answer.choices[0].message.content, 'string');
  assert.ok(answer.choices[0].message.content.length > 0);
  assert.equal(answer.choices[0].message.tool_calls, undefined);
});

await check('openai: a named function, streamed, comes in deltas that join to one call', async () => {
  const stream = await client.chat.completions.create({
    model: 'local', messages: question, tools: [weatherTool], max_tokens: 200, stream: true,
    tool_choice: { type: 'function', function: { name: 'get_weather' } },
  });
  // Random weights may call more than once: each call's deltas join by its index.
  const calls = [];
  let finish = null;
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    if (!choice) continue;
    finish = choice.finish_reason ?? finish;
    for (const delta of choice.delta.tool_calls ?? []) {
      if (delta.id) {
        assert.equal(delta.index, calls.length, 'a call is named once, in order');
        calls.push({ name: delta.function.name, args: '' });
      }
      calls[delta.index].args += delta.function?.arguments ?? '';
    }
  }
  assert.ok(calls.length >= 1);
  for (const call of calls) {
    assert.equal(call.name, 'get_weather');
    assert.equal(typeof JSON.parse(call.args).city, 'string');
  }
  assert.equal(finish, 'tool_calls');
});

await check('openai: chat.completions.parse with a JSON schema', async () => {
  const completion = await client.chat.completions.parse({
    model: 'local', messages: question, max_tokens: 200, response_format: zodResponseFormat(Report, 'report'),
  });
  const parsed = completion.choices[0].message.parsed;
  assert.ok(Report.safeParse(parsed).success, JSON.stringify(parsed));
});

const chat = new ChatOpenAI({ model: 'local', apiKey, configuration: { baseURL }, maxTokens: 200, maxRetries: 0 });

await check('LangChain: bindTools', async () => {
  const weather = langchainTool(async ({ city }) => `sunny in ${city}`, {
    name: 'get_weather', description: 'The weather in a city', schema: z.object({ city: z.string().max(12) }),
  });
  const message = await chat.bindTools([weather], { tool_choice: 'required' }).invoke(question);
  assert.equal(message.tool_calls.length >= 1, true, JSON.stringify(message));
  assert.equal(message.tool_calls[0].name, 'get_weather');
  assert.equal(typeof message.tool_calls[0].args.city, 'string');
});

await check('LangChain: withStructuredOutput', async () => {
  const report = await chat.withStructuredOutput(Report, { name: 'report', method: 'jsonSchema', strict: true }).invoke(question);
  assert.ok(Report.safeParse(report).success, JSON.stringify(report));
});

const quillon = createOpenAICompatible({ name: 'quillon', baseURL, apiKey, supportsStructuredOutputs: true });

await check('AI SDK: generateObject', async () => {
  const { object } = await generateObject({ model: quillon('local'), schema: Report, prompt: 'Report.', maxOutputTokens: 200, maxRetries: 0 });
  assert.ok(Report.safeParse(object).success, JSON.stringify(object));
});

await check('AI SDK: a tools call', async () => {
  const result = await generateText({
    model: quillon('local'),
    prompt: 'What is the weather in Paris?',
    tools: { get_weather: aiTool({ description: 'The weather in a city', inputSchema: z.object({ city: z.string().max(12) }) }) },
    toolChoice: 'required',
    maxOutputTokens: 200,
    maxRetries: 0,
  });
  assert.equal(result.toolCalls.length >= 1, true, JSON.stringify(result.response?.body ?? result));
  assert.equal(result.toolCalls[0].toolName, 'get_weather');
  assert.equal(typeof result.toolCalls[0].input.city, 'string');
});

finish('tool and structured-output checks');
