// Validates a .glb with the Khronos glTF validator and prints one line:
// "errors E warnings W triangles T" followed by every message found, one a line.
// Exit status 0 when validated, 77 when the validator is not installed, 1 otherwise.
const fs = require('fs');
const path = require('path');
const { execSync } = require('child_process');

function loadValidator() {
  try {
    return require('gltf-validator');
  } catch (notLocal) {
    try {
      const root = execSync('npm root -g', { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
      return require(path.join(root, 'gltf-validator'));
    } catch (notGlobal) {
      return null;
    }
  }
}

const validator = loadValidator();
if (validator === null) {
  console.log('the npm package gltf-validator is not installed');
  process.exit(77);
}
const bytes = new Uint8Array(fs.readFileSync(process.argv[2]));
validator.validateBytes(bytes, { maxIssues: 100 }).then((report) => {
  const issues = report.issues;
  const triangles = report.info && report.info.totalTriangleCount !== undefined ? report.info.totalTriangleCount : -1;
  console.log(`errors ${issues.numErrors} warnings ${issues.numWarnings} triangles ${triangles}`);
  for (const message of issues.messages) console.log(`${message.severity} ${message.code} ${message.pointer || ''} ${message.message}`);
  process.exit(0);
}, (error) => {
  console.log(`the validator failed: ${error}`);
  process.exit(1);
});
