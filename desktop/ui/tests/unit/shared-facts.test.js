// Facts the front-end shares with the C++ side, checked against the C++ side's
// own copy: the action-unit list the library exports at build time and the
// display conversions' table of cases that the backend's tests read too.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { ACTION_UNITS } from '../../src/lib/actionUnits.js';
import { actionUnitPercent, toPercent } from '../../src/lib/values.js';

const here = path.dirname(fileURLToPath(import.meta.url));

function exportedActionUnits() {
  const dir = process.env.KV_BUILD_DIR;
  if (!dir) return { skip: 'KV_BUILD_DIR is not set (the build directory holds generated/action_units.json)' };
  const file = path.join(dir, 'generated', 'action_units.json');
  if (!fs.existsSync(file)) return { skip: `${file} does not exist (build the kv_action_units_json target)` };
  return { names: JSON.parse(fs.readFileSync(file, 'utf8')) };
}

describe('action units', () => {
  const exported = exportedActionUnits();
  if (exported.skip) console.warn(`Skipping the action-unit comparison: ${exported.skip}`);
  it.skipIf(!!exported.skip)("the front-end's list is the library's exported list, in its order", () => {
    expect([...ACTION_UNITS]).toEqual(exported.names);
  });

  it('the list is fixed and has no duplicates', () => {
    expect(Object.isFrozen(ACTION_UNITS)).toBe(true);
    expect(new Set(ACTION_UNITS).size).toBe(ACTION_UNITS.length);
  });
});

describe('display conversions', () => {
  const cases = JSON.parse(fs.readFileSync(path.join(here, '../../../src/analysis/tests/display_scale_cases.json'), 'utf8'));
  const conversions = { percent: toPercent, actionUnitPercent };

  it.each(Object.keys(conversions))('%s has cases', (name) => {
    expect(cases[name]?.length).toBeGreaterThan(0);
  });

  it.each(Object.entries(cases).flatMap(([name, rows]) => rows.map(([input, shown]) => [name, input, shown])))('%s(%d) = %d', (name, input, shown) => {
    // The backend computes in single precision.
    expect(conversions[name](input)).toBeCloseTo(shown, 4);
  });
});
