// The named checks of the client tests: each runs to its end, a failure is printed and counted, and
// the process ends with the count's verdict.
let failures = 0;

export async function check(name, body) {
  try {
    await body();
    console.log(`ok: ${name}`);
  } catch (error) {
    failures += 1;
    console.log(`FAILED: ${name}: ${error.stack || error}`);
  }
}

// Prints "all <what> passed" or how many failed, and exits accordingly.
export function finish(what) {
  console.log(failures === 0 ? `all ${what} passed` : `${failures} of the ${what} failed`);
  process.exit(failures === 0 ? 0 : 1);
}
