// The double-click table in the real window, calm (double_click_table.mjs).
import { pressTable } from './double_click_table.mjs';

pressTable('calm', false);
