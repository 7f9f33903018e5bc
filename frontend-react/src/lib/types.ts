export interface DocumentEntry {
  filename: string;
  doc_type: string;
  page_range: string | null;
  path?: string;
}
export interface StageEntry {
  stage: string;
  entered: string;
}
export interface DealInfo {
  id: string;
  property_name?: string;
  address?: string;
  asking_price?: number | null;
  units?: number | null;
  notes?: string;
  mode?: string;
  created?: string;
  documents?: DocumentEntry[];
  stage?: string;
  stage_history?: StageEntry[];
  deal_assumptions?: Record<string, unknown>;
  quick_screen?: Record<string, unknown> | null;
  is_demo?: boolean;
}
export interface PipelineCard {
  id: string;
  property_name: string;
  address: string;
  asking_price: number | null;
  units: number | null;
  mode: string;
  stage: string;
  created: string | null;
  documents: DocumentEntry[];
  occupancy_rate?: unknown;
  broker_cap_rate?: unknown;
  price_per_unit?: number;
  has_analysis: boolean;
  recommendation?: string;
  grade: string | null;
  doc_status: Record<string, string>;
  stage_entered?: string | null;
}
export type Pipeline = Record<string, PipelineCard[]>;

export interface ParsedDoc {
  filename: string;
  doc_type: string;
  parsed: Record<string, unknown>;
  source_refs: unknown;
}
export type RawContent =
  | { file_type: "xlsx"; sheets: { name: string; rows: unknown[][] }[] }
  | { file_type: "csv"; rows: string[][] }
  | { file_type: "pdf"; tables: (string | null)[][][]; text_pages: { page: number; text: string }[] }
  | { file_type: "docx"; paragraphs: string[]; tables: string[][][] }
  | { file_type: "txt"; text: string };

export interface AnalysisEdit {
  id: string;
  field: string;
  section: string;
  old_value: string;
  new_value: string;
  at?: string;
}
export interface Analysis {
  status: "ok" | "not_found";
  deal_data?: DealInfo;
  sections?: Record<string, string>;
  full_text?: string;
  edits?: AnalysisEdit[];
  // Written from the engine's computed figures (absent on older analyses).
  grounded?: boolean;
}
export interface ScoreDimension {
  key: string;
  label: string;
  score: string;
  status: string;
  summary: string;
  details: string;
}
export interface Scorecard {
  dimensions: ScoreDimension[];
  overall: string;
  recommendation: string;
  grade: string;
  numeric_score: number;
}
export interface ExportEntry {
  type: string;
  title: string;
  format: string;
  description: string;
  status: string;
  review_status: string;
  generated_at: string | null;
  filename: string | null;
}
export interface Lesson {
  id: string;
  created: string;
  category: unknown;
  correction: string;
  original_output: unknown;
  corrected_output: unknown;
}
export interface FirmContext {
  firm_name: string;
  api_key: string;
  model: string;
  assumption_overrides: Record<string, unknown>;
  example_excerpts: { filename: string; excerpt: string }[];
  style_instructions: string;
  lessons: Lesson[];
  has_context_files: boolean;
  scorecard_weights: Record<string, number>;
  template_files: { filename: string; type: string }[];
}
export interface Screen {
  id: string;
  created: string;
  filename: string;
  kill_card: Record<string, unknown>;
  tokens: { input: number; output: number };
}
