// Finds the built addon: PELGO_ADDON, else build/src/pelgo.node under the repository root.
// The test-hooks build sits beside it unless PELGO_ADDON_TEST_HOOKS says otherwise.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export const addonPath = path.resolve(root, process.env.PELGO_ADDON ?? 'build/src/pelgo.node');
export const hooksPath = path.resolve(
  root,
  process.env.PELGO_ADDON_TEST_HOOKS ?? path.join(path.dirname(addonPath), 'pelgo_test_hooks.node'),
);

export const loadAddon = () => require(addonPath);
export const loadHooksAddon = () => require(hooksPath);
