// The double-click table in the real window, beside a busy load the test starts and stops
// (double_click_table.mjs).
import { pressTable } from './double_click_table.mjs';

pressTable('beside a busy load', true);
